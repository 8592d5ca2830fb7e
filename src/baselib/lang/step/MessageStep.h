/*
 * Keeps one message step and converts it to bytes and back, the shared head first.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/lang/step/AbstractStep.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::step {

/// A message. Body: head, decimals Hash, Time, Value, text Desc.
class MessageStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return STEP_MESSAGE; }
  // Constant: a message reports no duration, even when Time is set.
  int32_t GetElapsed() const override { return 0; }
  void Write(io::DataOutputX& out) const override {
    AbstractStep::Write(out);
    out.WriteDecimal(Hash).WriteDecimal(Time).WriteDecimal(Value).WriteText(Desc);
  }
  // Desc is read last, as Write puts it; any decimal skipped before it would make the text start
  // at the wrong byte.
  void Read(io::DataInputX& in) override {
    AbstractStep::Read(in);
    Hash = static_cast<int32_t>(in.ReadDecimal());
    Time = static_cast<int32_t>(in.ReadDecimal());
    Value = static_cast<int32_t>(in.ReadDecimal());
    Desc = in.ReadText();
  }

  int32_t Hash = 0;
  int32_t Time = 0;
  int32_t Value = 0;
  std::string Desc;
};

}  // namespace korvex::baselib::lang::step
