#pragma once

#include <cstdint>
#include <ranges>
#include <vector>

#include "baselib/io/DataOutputX.h"
#include "baselib/lang/step/Step.h"

namespace korvex::baselib::lang::step {

// Step type codes, the first byte of every step in a step block.
inline constexpr uint8_t STEP_METHOD = 1;
inline constexpr uint8_t STEP_SQL = 2;
inline constexpr uint8_t STEP_RESULTSET = 3;
inline constexpr uint8_t STEP_SOCKET = 5;
inline constexpr uint8_t STEP_ACTIVE_STACK = 6;
inline constexpr uint8_t STEP_MESSAGE = 7;
inline constexpr uint8_t STEP_DBC = 8;
inline constexpr uint8_t STEP_SQL_2 = 9;
inline constexpr uint8_t STEP_POSITION = 10;
inline constexpr uint8_t STEP_METHOD_2 = 11;
inline constexpr uint8_t STEP_METHOD_3 = 12;
inline constexpr uint8_t STEP_SQL_3 = 13;
inline constexpr uint8_t STEP_HTTPCALL_3 = 14;
inline constexpr uint8_t STEP_SECURE_MESSAGE = 15;
inline constexpr uint8_t STEP_CHILD_THREAD = 16;
inline constexpr uint8_t STEP_METHOD_X = 17;
inline constexpr uint8_t STEP_SQL_X = 18;
inline constexpr uint8_t STEP_HTTPCALL_X = 19;
inline constexpr uint8_t STEP_REMOTE = 20;
inline constexpr uint8_t STEP_DBC_X = 21;
inline constexpr uint8_t STEP_MESSAGE_X = 22;
inline constexpr uint8_t STEP_RESOURCE = 50;
inline constexpr uint8_t STEP_RUM_ERR_MSG = 51;

// Flag bits of AbstractStep::Opt.
inline constexpr uint8_t FLAG_NORMAL = 0;
inline constexpr uint8_t SINGLE_LINE_DISPLAY = 1;
// The probe gave the step's index and parent.
inline constexpr uint8_t FLAG_ALREADY_SET_INDEX = 2;
// The step carries a stack. A bit of its own: a method step with a stack must not read as
// numbered by the probe.
inline constexpr uint8_t FLAG_HAS_STACK = 4;

// The version the tracer gives every HTTP-call step.
inline constexpr uint8_t HTTPC_STEP_DEFAULT_VERSION = 2;

// SqlStepX::Xtype: the statement kind plus one of the method bits.
inline constexpr uint8_t SQL_XTYPE_STMT = 0;
inline constexpr uint8_t SQL_XTYPE_PREPARED = 1;
inline constexpr uint8_t SQL_XTYPE_METHOD_KNOWN = 0;
inline constexpr uint8_t SQL_XTYPE_METHOD_EXECUTE = 16;
inline constexpr uint8_t SQL_XTYPE_METHOD_UPDATE = 32;
inline constexpr uint8_t SQL_XTYPE_METHOD_QUERY = 48;

/// The step's type code as one byte, then its body.
inline io::DataOutputX& WriteStep(io::DataOutputX& out, const Step& step) {
  out.WriteByte(step.GetStepType());
  step.Write(out);
  return out;
}

/// WriteStep for each step in order, with nothing between them and no count in front: the step
/// block of profile packs. `steps` is any range of pointers to steps.
template <class Range>
io::DataOutputX& WriteSteps(io::DataOutputX& out, const Range& steps) {
  for (const auto& s : steps) WriteStep(out, *s);
  return out;
}

/// The bytes of WriteSteps; an empty range gives no bytes.
template <class Range>
std::vector<uint8_t> ToBytesStep(const Range& steps) {
  io::DataOutputX out;
  // Most steps take 20 to 80 bytes: one allocation serves a typical block.
  if constexpr (std::ranges::sized_range<Range>) out.Reserve(64 * std::ranges::size(steps));
  return WriteSteps(out, steps).TakeByteArray();
}

}  // namespace korvex::baselib::lang::step
