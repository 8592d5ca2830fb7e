#pragma once

#include <string>
#include <unordered_map>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 230: configuration lines "key=value\n". Body (no header): Data.
class UdpConfigPack final : public Record<UdpConfigPack, CONFIG_INFO, true> {
 public:
  /// MapData from the lines of Data; a line of 65536 bytes or more ends the scan.
  void Process() override;
  /// Data = one "key=value\n" line per entry.
  void Set(const std::unordered_map<std::string, std::string>& m);
  std::string ToString() const override;

  std::string Data;
  std::unordered_map<std::string, std::string> MapData;

 protected:
  void Body(Fields& f) override { f.Text(Data); }
  // As many entries as the peer sent.
  void ReleaseLarge() override {
    AbstractPack::ReleaseLarge();
    std::unordered_map<std::string, std::string>().swap(MapData);
  }
  bool HasHeader() const override { return false; }
};

}  // namespace korvex::baselib::lang::pack::udp
