/*
 * Carries one socket record to and from the step wire format. Write appends the common head and
 * then four fields, and Read takes them back in exactly that order, since nothing on the wire
 * names a field.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/lang/step/AbstractStep.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::step {

/// A socket opened. Body: head, blob IpAddr, decimals Port, Elapsed, Error.
class SocketStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return STEP_SOCKET; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override {
    AbstractStep::Write(out);
    out.WriteBlob(IpAddr).WriteDecimal(Port).WriteDecimal(Elapsed).WriteDecimal(Error);
  }
  void Read(io::DataInputX& in) override {
    AbstractStep::Read(in);
    IpAddr = in.ReadBlob();
    // Port and Elapsed are narrowed to 32 bits, while Error keeps all 64.
    Port = static_cast<int32_t>(in.ReadDecimal());
    Elapsed = static_cast<int32_t>(in.ReadDecimal());
    Error = in.ReadDecimal();
  }

  std::vector<uint8_t> IpAddr;
  int32_t Port = 0;
  int32_t Elapsed = 0;
  int64_t Error = 0;
};

}  // namespace korvex::baselib::lang::step
