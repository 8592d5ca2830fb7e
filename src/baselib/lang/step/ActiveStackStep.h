#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/lang/step/AbstractStep.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::step {

/// A stack snapshot taken while the transaction ran. Body: head, Seq as int64, HasCallstack as one
/// byte.
class ActiveStackStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return STEP_ACTIVE_STACK; }
  int32_t GetElapsed() const override { return 0; }
  void Write(io::DataOutputX& out) const override {
    AbstractStep::Write(out);
    out.WriteLong(Seq).WriteBool(HasCallstack);
  }
  void Read(io::DataInputX& in) override {
    AbstractStep::Read(in);
    Seq = in.ReadLong();
    HasCallstack = in.ReadBool();
  }

  int64_t Seq = 0;  // sequence of the stack snapshot
  bool HasCallstack = false;
};

}  // namespace korvex::baselib::lang::step
