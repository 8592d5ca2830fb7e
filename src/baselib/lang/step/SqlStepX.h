#pragma once

#include <cstdint>
#include <vector>

#include "baselib/lang/step/AbstractStep.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::step {

/// An SQL statement. Body: head, version byte 0, decimals Hash, Elapsed, Error, Xtype as one
/// byte, decimal Dbc, blobs P1 and P2, Pcrc as one byte, decimals StartCpu, StartMem, Stack as
/// an int array.
class SqlStepX final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return STEP_SQL_X; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override {
    AbstractStep::Write(out);
    out.WriteByte(0).WriteDecimal(Hash).WriteDecimal(Elapsed).WriteDecimal(Error);
    out.WriteByte(Xtype).WriteDecimal(Dbc).WriteBlob(P1).WriteBlob(P2).WriteByte(Pcrc);
    out.WriteDecimal(StartCpu).WriteDecimal(StartMem).WriteIntArray(Stack);
  }
  void Read(io::DataInputX& in) override {
    AbstractStep::Read(in);
    (void)in.ReadByte();
    Hash = static_cast<int32_t>(in.ReadDecimal());
    Elapsed = static_cast<int32_t>(in.ReadDecimal());
    Error = in.ReadDecimal();
    Xtype = in.ReadByte();
    Dbc = static_cast<int32_t>(in.ReadDecimal());
    P1 = in.ReadBlob();
    P2 = in.ReadBlob();
    Pcrc = in.ReadByte();
    StartCpu = static_cast<int32_t>(in.ReadDecimal());
    StartMem = in.ReadDecimal();
    Stack = in.ReadIntArray();
  }

  uint8_t Xtype = 0;  // statement kind plus method bits (SQL_XTYPE_*)
  int32_t Hash = 0;   // hash of the SQL text
  int32_t Elapsed = 0;
  int64_t Error = 0;
  int32_t Dbc = 0;
  std::vector<uint8_t> P1;
  std::vector<uint8_t> P2;
  uint8_t Pcrc = 0;
  int32_t StartCpu = 0;
  int64_t StartMem = 0;
  std::vector<int32_t> Stack;
};

}  // namespace korvex::baselib::lang::step
