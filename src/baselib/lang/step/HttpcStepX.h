#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/lang/step/AbstractStep.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::step {

/// An outgoing HTTP call. Body: head, Version as one byte, decimals Url, Elapsed, Error, Host,
/// Port, Status, StartCpu, StartMem, Stack as an int array; then version 1 adds one decimal 0,
/// version 2 adds decimal StepId and the texts Driver, OriginUrl, Param; other versions add
/// nothing.
class HttpcStepX final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return STEP_HTTPCALL_X; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override {
    AbstractStep::Write(out);
    out.WriteByte(Version).WriteDecimal(Url).WriteDecimal(Elapsed).WriteDecimal(Error);
    out.WriteDecimal(Host).WriteDecimal(Port).WriteDecimal(Status).WriteDecimal(StartCpu);
    out.WriteDecimal(StartMem).WriteIntArray(Stack);
    if (Version == 1) {
      out.WriteDecimal(0);
    } else if (Version == 2) {
      out.WriteDecimal(StepId).WriteText(Driver).WriteText(OriginUrl).WriteText(Param);
    }
  }
  void Read(io::DataInputX& in) override {
    AbstractStep::Read(in);
    Version = in.ReadByte();
    Url = static_cast<int32_t>(in.ReadDecimal());
    Elapsed = static_cast<int32_t>(in.ReadDecimal());
    Error = in.ReadDecimal();
    Host = static_cast<int32_t>(in.ReadDecimal());
    Port = static_cast<int32_t>(in.ReadDecimal());
    Status = static_cast<int32_t>(in.ReadDecimal());
    StartCpu = static_cast<int32_t>(in.ReadDecimal());
    StartMem = in.ReadDecimal();
    Stack = in.ReadIntArray();
    if (Version == 1) {
      (void)in.ReadDecimal();
    } else if (Version == 2) {
      StepId = in.ReadDecimal();
      Driver = in.ReadText();
      OriginUrl = in.ReadText();
      Param = in.ReadText();
    }
  }

  uint8_t Version = 0;
  int32_t Url = 0;
  int32_t Host = 0;
  int32_t Port = 0;
  int32_t Elapsed = 0;
  int64_t Error = 0;
  int32_t Status = 0;
  int32_t StartCpu = 0;
  int64_t StartMem = 0;
  std::vector<int32_t> Stack;
  int64_t StepId = 0;
  std::string Driver;
  std::string OriginUrl;
  std::string Param;
};

}  // namespace korvex::baselib::lang::step
