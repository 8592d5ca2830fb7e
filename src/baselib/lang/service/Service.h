#pragma once

#include <cstdint>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"

namespace korvex::baselib::lang::service {

namespace io = korvex::baselib::io;

/// A record of the older service family; ToObject reads one after its type byte.
class Service {
 public:
  virtual ~Service() = default;
  virtual uint8_t GetServiceType() const = 0;
  virtual void Read(io::DataInputX& in) = 0;
  virtual void Write(io::DataOutputX& out) const = 0;
};

}  // namespace korvex::baselib::lang::service
