#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/value/MapValue.h"

namespace korvex::baselib::lang::pack {

/// Type 0x6500, the one pack without the common header (the header fields keep their values).
/// Body: Version as a 3-byte integer, decimals Port, UpTime, KeepTime, text ServerName, then
/// Attr as the byte 80 and the map's body.
class ServerInfoPack final : public AbstractPack {
 public:
  int16_t GetPackType() const override { return PACK_SERVERINFO; }
  void Write(io::DataOutputX& out) override;
  /// A byte other than 80 where the map begins leaves Attr null.
  void Read(io::DataInputX& in) override;

  int32_t Version = 0;
  std::string Host;  // never on the wire
  int64_t Port = 0;
  std::string ServerName;
  int64_t UpTime = 0;
  std::shared_ptr<korvex::baselib::lang::value::MapValue> Attr =
      korvex::baselib::lang::value::NewMapValue();
  int64_t KeepTime = 0;
};

/// KeepTime 10000, UpTime the agent clock now, an empty Attr.
std::unique_ptr<ServerInfoPack> NewServerInfoPack();

}  // namespace korvex::baselib::lang::pack
