#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 41: active-transaction statistics. Body (no header): Data, five numbers joined by ",".
class UdpActiveStatsPack final : public Record<UdpActiveStatsPack, ACTIVE_STATS> {
 public:
  /// Data from ActiveStats first, then the body.
  void Write(io::DataOutputX& out) override;
  /// ActiveStats from exactly five parts (each the low 16 bits of an int32, else 0); any other
  /// count of parts changes nothing.
  void Process() override;
  std::string ToString() const override;

  std::string Data;
  std::vector<int16_t> ActiveStats;  // empty: none

 protected:
  void Body(Fields& f) override { f.Text(Data); }
  // As many numbers as the peer sent.
  void ReleaseLarge() override {
    AbstractPack::ReleaseLarge();
    std::vector<int16_t>().swap(ActiveStats);
  }
  bool HasHeader() const override { return false; }
};

}  // namespace korvex::baselib::lang::pack::udp
