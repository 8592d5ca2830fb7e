#pragma once

#include <cstdint>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x0f00: the HyperLogLog registers of recent users. Body: Logbits as a blob.
class RealtimeUserPack final : public AbstractPack {
 public:
  int16_t GetPackType() const override { return PACK_REALTIME_USER; }
  void Write(io::DataOutputX& out) override {
    AbstractPack::Write(out);
    out.WriteBlob(Logbits);
  }
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    Logbits = in.ReadBlob();
  }

  std::vector<uint8_t> Logbits;
};

}  // namespace korvex::baselib::lang::pack
