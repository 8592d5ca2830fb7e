#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/lang/step/AbstractStep.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::step {

/// A fetch from a result set. Body: head, decimals Dbc, SqlHash, Elapsed, Fetch.
class ResultSetStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return STEP_RESULTSET; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override {
    AbstractStep::Write(out);
    out.WriteDecimal(Dbc).WriteDecimal(SqlHash).WriteDecimal(Elapsed).WriteDecimal(Fetch);
  }
  void Read(io::DataInputX& in) override {
    AbstractStep::Read(in);
    Dbc = static_cast<int32_t>(in.ReadDecimal());
    SqlHash = static_cast<int32_t>(in.ReadDecimal());
    Elapsed = static_cast<int32_t>(in.ReadDecimal());
    Fetch = static_cast<int32_t>(in.ReadDecimal());
  }

  int32_t Dbc = 0;  // hash of the connection URL
  int32_t SqlHash = 0;
  int32_t Elapsed = 0;
  int32_t Fetch = 0;  // rows fetched
};

}  // namespace korvex::baselib::lang::step
