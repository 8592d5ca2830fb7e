#pragma once

#include <cstdint>

#include "baselib/lang/service/AbstractService.h"
#include "baselib/lang/service/service.h"

namespace korvex::baselib::lang::service {

/// Type 1. Body: the common body, IpAddr as int32, a reserved decimal 0, then decimals
/// WClientId, UserAgent, Referer, Status, Mtid, Mdepth, Mcaller.
class WasService : public AbstractService {
 public:
  uint8_t GetServiceType() const override { return SERVICE_WAS; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;

  int32_t IpAddr = 0;
  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  int32_t Referer = 0;
  int32_t Status = 0;
};

/// Type 3: a WasService under another type byte.
class WasService2 final : public WasService {
 public:
  uint8_t GetServiceType() const override { return SERVICE_WAS_2; }
};

}  // namespace korvex::baselib::lang::service
