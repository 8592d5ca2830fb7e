#pragma once

#include <cstdint>
#include <string>

#include "baselib/util/hmap/LinkedKey.h"

namespace korvex::agent::stat {

/// The key of an outgoing call target: URL, host and port hashes.
class HTTPC final : public korvex::baselib::util::hmap::LinkedKey {
 public:
  HTTPC(int32_t url, int32_t host, int32_t port) : url(url), host(host), port(port) {}

  // 29791 + 961 x host + 31 x port + url in 64-bit arithmetic that wraps.
  uint64_t Hash() const override {
    return 29791u + 961u * static_cast<uint64_t>(static_cast<int64_t>(host)) +
           31u * static_cast<uint64_t>(static_cast<int64_t>(port)) +
           static_cast<uint64_t>(static_cast<int64_t>(url));
  }
  /// False for a key of another type (logged as KX521).
  bool Equals(const korvex::baselib::util::hmap::LinkedKey* other) const override;
  std::string ToString() const override;

  int32_t url;
  int32_t host;
  int32_t port;
};

}  // namespace korvex::agent::stat
