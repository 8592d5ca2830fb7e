#pragma once

#include <cstdint>
#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 42: database connection-pool figures. Body (no header): Data, records joined by ",",
/// each "pid|url|active|idle".
class UdpDBConPoolPack final : public Record<UdpDBConPoolPack, DBCONN_POOL> {
 public:
  /// The fields of the last record of exactly four parts; numbers clamped to the int32 range,
  /// 0 when they are none.
  void Process() override;
  std::string ToString() const override;

  std::string Data;
  // The record's process id; the header's is AbstractPack::Pid.
  int32_t Pid = 0;
  std::string Url;
  int32_t ActCnt = 0;
  int32_t InactCnt = 0;

 protected:
  void Body(Fields& f) override { f.Text(Data); }
  bool HasHeader() const override { return false; }
};

}  // namespace korvex::baselib::lang::pack::udp
