#pragma once

#include <cstdint>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x0401: the call stack of one running transaction. Body: the format mark 1, Seq and
/// ProfileSeq as int64, Service and CallStackHash as int32, CallStack as an int array, Elapsed
/// as decimal.
class ActiveStackPack final : public AbstractPack {
 public:
  int16_t GetPackType() const override { return PACK_ACTIVESTACK_1; }
  void Write(io::DataOutputX& out) override {
    AbstractPack::Write(out);
    out.WriteByte(1).WriteLong(Seq).WriteLong(ProfileSeq).WriteInt(Service).WriteInt(CallStackHash);
    out.WriteIntArray(CallStack);
    out.WriteDecimal(Elapsed);
  }
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    (void)in.ReadByte();
    Seq = in.ReadLong();
    ProfileSeq = in.ReadLong();
    Service = in.ReadInt();
    CallStackHash = in.ReadInt();
    CallStack = in.ReadIntArray();
    Elapsed = static_cast<int32_t>(in.ReadDecimal());
  }

  int64_t Seq = 0;
  int64_t ProfileSeq = 0;
  int32_t Service = 0;             // service hash
  std::vector<int32_t> CallStack;  // the frames as hashes
  int32_t CallStackHash = 0;
  int32_t Elapsed = 0;
};

}  // namespace korvex::baselib::lang::pack
