#pragma once

#include "baselib/lang/service/AbstractService.h"
#include "baselib/lang/service/service.h"

namespace korvex::baselib::lang::service {

/// Type 2: the common body alone.
class AppService final : public AbstractService {
 public:
  uint8_t GetServiceType() const override { return SERVICE_APP; }
};

}  // namespace korvex::baselib::lang::service
