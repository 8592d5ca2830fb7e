#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/lang/step/AbstractStep.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::step {

/// A method call. Body: head, a version byte (1 when Component is set, else 0), decimals Hash,
/// Elapsed, StartCpu, StartMem, Stack as an int array, then in version 1 only the texts
/// Component and Exception. An Exception without a Component is not written.
class MethodStepX final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return STEP_METHOD_X; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override {
    AbstractStep::Write(out);
    const bool v1 = !Component.empty();
    out.WriteByte(v1 ? 1 : 0).WriteDecimal(Hash).WriteDecimal(Elapsed).WriteDecimal(StartCpu);
    out.WriteDecimal(StartMem).WriteIntArray(Stack);
    if (v1) out.WriteText(Component).WriteText(Exception);
  }
  /// Any version byte other than 0 is read as version 1.
  void Read(io::DataInputX& in) override {
    AbstractStep::Read(in);
    const uint8_t version = in.ReadByte();
    Hash = static_cast<int32_t>(in.ReadDecimal());
    Elapsed = static_cast<int32_t>(in.ReadDecimal());
    StartCpu = static_cast<int32_t>(in.ReadDecimal());
    StartMem = static_cast<int32_t>(in.ReadDecimal());
    Stack = in.ReadIntArray();
    if (version != 0) {
      Component = in.ReadText();
      Exception = in.ReadText();
    }
  }

  int32_t Hash = 0;
  int32_t Elapsed = 0;
  int32_t StartCpu = 0;
  int32_t StartMem = 0;
  std::vector<int32_t> Stack;
  std::string Component;
  std::string Exception;
};

}  // namespace korvex::baselib::lang::step
