#pragma once

// Helpers of the tests that read step blocks.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/lang/step/ActiveStackStep.h"
#include "baselib/lang/step/DBCStep.h"
#include "baselib/lang/step/HttpcStepX.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/lang/step/MethodStepX.h"
#include "baselib/lang/step/ResultSetStep.h"
#include "baselib/lang/step/SecureMsgStep.h"
#include "baselib/lang/step/SocketStep.h"
#include "baselib/lang/step/SqlStepX.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::step::steptest {

// The record of a code, as a reader of a step block must know it.
inline std::unique_ptr<Step> ForCode(uint8_t code) {
  switch (code) {
    case STEP_RESULTSET:
      return std::make_unique<ResultSetStep>();
    case STEP_SOCKET:
      return std::make_unique<SocketStep>();
    case STEP_ACTIVE_STACK:
      return std::make_unique<ActiveStackStep>();
    case STEP_MESSAGE:
      return std::make_unique<MessageStep>();
    case STEP_DBC:
      return std::make_unique<DBCStep>();
    case STEP_SECURE_MESSAGE:
      return std::make_unique<SecureMsgStep>();
    case STEP_METHOD_X:
      return std::make_unique<MethodStepX>();
    case STEP_SQL_X:
      return std::make_unique<SqlStepX>();
    case STEP_HTTPCALL_X:
      return std::make_unique<HttpcStepX>();
    default:
      return nullptr;
  }
}

// Reads a step block to its end; a code without a record ends it.
inline std::vector<std::unique_ptr<Step>> ReadSteps(std::span<const uint8_t> block) {
  io::DataInputX in(block);
  std::vector<std::unique_ptr<Step>> steps;
  while (in.Available() > 0) {
    std::unique_ptr<Step> s = ForCode(in.ReadByte());
    if (s == nullptr) break;
    s->Read(in);
    steps.push_back(std::move(s));
  }
  return steps;
}

}  // namespace korvex::baselib::lang::step::steptest
