#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 244: one collector pack to relay. Body: its bytes, delimited by the frame.
class UdpRelayPack final : public Record<UdpRelayPack, RELAY_PACK> {
 public:
  /// Exactly Len bytes into Data; ReadPack sets Len to the bytes the reader has left.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;

  int16_t RelayType = 0;  // for the holder; not on the wire
  int32_t Len = 0;
  std::vector<uint8_t> Data;

 protected:
  void Body(Fields&) override {}
  // Read replaces Data whole, so its buffer is of no use to the next one.
  void ReleaseLarge() override { std::vector<uint8_t>().swap(Data); }
};

}  // namespace korvex::baselib::lang::pack::udp
