#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korvex::extension {

/// The application addresses a socket has received from, in order of first sight, keyed by the
/// whole address (IP address and port, or the socket path). Bounded: when a new address finds
/// the list full, the oldest one is let go, so applications that restart on new ports are still
/// reached. Thread-safe.
class ClientRegistry {
 public:
  explicit ClientRegistry(size_t max) : max_(max < 1 ? 1 : max) {}

  /// Records the address; true when it was new.
  bool Add(const sockaddr* addr, socklen_t len);
  /// The addresses, oldest first, as the raw bytes of their socket addresses.
  std::vector<std::string> Snapshot() const;
  size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const size_t max_;
  mutable std::mutex mu_;
  std::unordered_set<std::string, Hash, std::equal_to<>> keys_;  // guarded by mu_
  std::deque<std::string> order_;                                // guarded by mu_
};

}  // namespace korvex::extension
