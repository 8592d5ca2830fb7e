#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "net/Socket.h"

namespace korvex::net {

/// The session's buffered writer over one connection. Bytes reach the socket at Flush or when
/// the buffer cannot take the next write; a write larger than the buffer goes straight through.
/// Safe from several threads: each call holds the writer's own lock.
class BufWriter {
 public:
  BufWriter(std::shared_ptr<Socket> sock, int32_t size);

  /// The writer's lock held over several writes and flushes, which behave as Write and Flush.
  class Held {
   public:
    explicit Held(BufWriter& w) : w_(w), lock_(w.mu_) {}
    bool Write(std::span<const uint8_t> a, std::span<const uint8_t> b, std::string& err) {
      return w_.AppendLocked(a, err) && w_.AppendLocked(b, err);
    }
    int64_t Flush(std::string& err) {
      const auto n = static_cast<int64_t>(w_.buf_.size());
      return w_.FlushLocked(err) ? n : -1;
    }

   private:
    BufWriter& w_;
    std::unique_lock<std::mutex> lock_;
  };

  /// Appends a and then b as one unit; false with err set when the socket failed.
  bool Write(std::span<const uint8_t> a, std::span<const uint8_t> b, std::string& err) {
    return Held(*this).Write(a, b, err);
  }
  /// Bytes that were buffered before the flush, or -1 with err set.
  int64_t Flush(std::string& err) { return Held(*this).Flush(err); }
  /// Drops the buffer and the socket: later writes fail.
  void Reset();

 private:
  bool FlushLocked(std::string& err);
  bool AppendLocked(std::span<const uint8_t> p, std::string& err);

  std::mutex mu_;
  std::shared_ptr<Socket> sock_;  // guarded by mu_
  size_t size_;
  std::vector<uint8_t> buf_;  // guarded by mu_
};

}  // namespace korvex::net
