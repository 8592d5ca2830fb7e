#pragma once

#include <cstdint>
#include <vector>

namespace korvex::net {

/// One frame read from the collector; the empty return (code 0, no data, key 0) when nothing
/// usable was read.
struct TcpReturn {
  uint8_t Code = 0;
  std::vector<uint8_t> Data;
  int32_t TransferKey = 0;
};

}  // namespace korvex::net
