#pragma once

#include "baselib/config/Config.h"

namespace korvex::baselib::config {

/// A component that takes up a new configuration.
class Configure {
 public:
  virtual ~Configure() = default;
  virtual void ApplyConfig(const Config& config) = 0;
};

}  // namespace korvex::baselib::config
