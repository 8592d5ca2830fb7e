/*
 * Keeps one connection step and converts it to bytes and back, the shared head first.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/lang/step/AbstractStep.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::step {

/// A database connection taken. Body: head, decimals Hash, Elapsed, Error.
class DBCStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return STEP_DBC; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override {
    AbstractStep::Write(out);
    out.WriteDecimal(Hash).WriteDecimal(Elapsed).WriteDecimal(Error);
  }
  // The order must match Write: the decimals carry no names, so swapping two on one side would
  // exchange Elapsed and Error without raising anything.
  void Read(io::DataInputX& in) override {
    AbstractStep::Read(in);
    Hash = static_cast<int32_t>(in.ReadDecimal());
    Elapsed = static_cast<int32_t>(in.ReadDecimal());
    Error = static_cast<int32_t>(in.ReadDecimal());
  }

  int32_t Hash = 0;  // hash of the connection URL
  int32_t Elapsed = 0;
  // Only 32 bits here, while HttpcStepX keeps 64.
  int32_t Error = 0;
};

}  // namespace korvex::baselib::lang::step
