#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "baselib/util/hmap/LinkedKey.h"

namespace korvex::baselib::lang::topology {

/// One TCP endpoint of a topology node: an IPv4 address (0.0.0.0 when unknown) and a port.
class LINK final : public korvex::baselib::util::hmap::LinkedKey {
 public:
  LINK(std::array<uint8_t, 4> ip, int32_t port) : IP(ip), Port(port) {}

  /// The CRC-32 of the four address bytes as a signed 32-bit integer, OR the port.
  uint64_t Hash() const override;
  bool Equals(const korvex::baselib::util::hmap::LinkedKey* other) const override;
  std::string ToString() const override;

  std::array<uint8_t, 4> IP;
  int32_t Port;
};

/// Resolves the host (a literal resolves to itself) and takes its first address: IPv4, or an
/// IPv6 address mapping one, gives its bytes; any other address 0.0.0.0. A failed lookup gives
/// 0.0.0.0 and port 0.
std::shared_ptr<LINK> CreateLINK(const std::string& host, int32_t port);

}  // namespace korvex::baselib::lang::topology
