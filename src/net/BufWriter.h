#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/Socket.h"

namespace korvex::net {

/// The session's buffered writer over one connection. Bytes reach the socket at Flush or when
/// the buffer cannot take the next write; a write larger than the buffer goes straight through.
/// Safe from several threads: each call holds the writer's own lock.
class BufWriter {
 public:
  BufWriter(std::shared_ptr<Socket> sock, int32_t size);

  /// Writes n bytes at the pointer given.
  using Make = std::function<void(uint8_t*)>;

  /// The writer's lock held over several writes and flushes, which behave as Write and Flush.
  class Held {
   public:
    explicit Held(BufWriter& w) : w_(w), lock_(w.mu_) {}
    bool Write(std::span<const uint8_t> a, std::span<const uint8_t> b, std::string& err) {
      return w_.AppendLocked(a, err) && w_.AppendLocked(b, err);
    }
    /// As Write for a b of n bytes that make(out) writes in place.
    bool WriteMade(std::span<const uint8_t> a, size_t n, const Make& make, std::string& err) {
      return w_.AppendLocked(a, err) && w_.AppendMadeLocked(n, make, err);
    }
    int64_t Flush(std::string& err) {
      const auto n = static_cast<int64_t>(w_.buf_.size());
      return w_.FlushLocked(err) ? n : -1;
    }
    /// Socket writes tried so far: between two equal counts the writer only filled its buffer.
    uint64_t SocketWrites() const { return w_.writes_; }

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
  bool AppendMadeLocked(size_t n, const Make& make, std::string& err);

  // Growing the buffer leaves the new bytes as they are: they are written over at once.
  template <class T>
  struct NoFill : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = NoFill<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  };

  std::mutex mu_;
  std::shared_ptr<Socket> sock_;  // guarded by mu_
  size_t size_;
  std::vector<uint8_t, NoFill<uint8_t>> buf_;  // guarded by mu_
  uint64_t writes_ = 0;                        // guarded by mu_
};

}  // namespace korvex::net
