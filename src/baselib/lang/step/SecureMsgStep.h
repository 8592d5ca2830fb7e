#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/lang/step/AbstractStep.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::step {

/// A message whose value the tracer has protected. Body: head, decimal Hash, Opt and Crc as one
/// byte each, blob Value.
class SecureMsgStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return STEP_SECURE_MESSAGE; }
  int32_t GetElapsed() const override { return 0; }
  void Write(io::DataOutputX& out) const override {
    AbstractStep::Write(out);
    out.WriteDecimal(Hash).WriteByte(Opt).WriteByte(Crc).WriteBlob(Value);
  }
  void Read(io::DataInputX& in) override {
    AbstractStep::Read(in);
    Hash = static_cast<int32_t>(in.ReadDecimal());
    Opt = in.ReadByte();
    Crc = in.ReadByte();
    Value = in.ReadBlob();
  }

  int32_t Hash = 0;
  // The step's own option byte; it hides AbstractStep::Opt, which IsTrue and SetTrue keep using.
  uint8_t Opt = 0;
  uint8_t Crc = 0;
  std::vector<uint8_t> Value;
};

}  // namespace korvex::baselib::lang::step
