#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "baselib/util/pool/HighMark.h"
#include "net/Socket.h"

namespace korvex::net {

/// The session's buffered writer over one connection, writing whole frames. Bytes reach the socket
/// at Flush or when the buffer cannot take the next frame; a frame larger than the buffer goes
/// straight through. Nothing given to it is lost without a trace: after a failed socket write it
/// keeps every frame the socket did not take whole, and Retire hands those back; a retired writer
/// then watches the frames the socket took until the peer has acknowledged them (Drain), and
/// counts those it gives up on. Safe from several threads: each call holds the writer's own lock.
class BufWriter {
 public:
  BufWriter(std::shared_ptr<Socket> sock, int32_t size);

  /// Writes n bytes at the pointer given.
  using Make = std::function<void(uint8_t*)>;

  /// What a retired writer leaves: the frames the socket did not take whole, in the order they
  /// were written.
  struct Leftover {
    std::vector<uint8_t> frames;
  };
  /// What a retired writer's connection lost: frames carrying packs that the socket took whole
  /// and the peer had not acknowledged whole when it was given up, with their payload bytes.
  struct Lost {
    bool done = false;  // nothing left to watch
    int64_t packs = 0;
    int64_t bytes = 0;
  };

  /// The writer's lock held over several writes and flushes, which behave as Write and Flush.
  class Held {
   public:
    explicit Held(BufWriter& w) : w_(w), lock_(w.mu_) {}
    /// One frame, header a and payload b; `pack` when it carries a pack (a lost one is counted).
    bool Write(std::span<const uint8_t> a, std::span<const uint8_t> b, bool pack,
               std::string* err) {
      return w_.AppendLocked(a, b, nullptr, b.size(), pack, err);
    }
    /// As Write for a payload of n bytes that make(out) writes in place.
    bool WriteMade(std::span<const uint8_t> a, size_t n, const Make& make, bool pack,
                   std::string* err) {
      return w_.AppendLocked(a, {}, &make, n, pack, err);
    }
    int64_t Flush(std::string* err) {
      const auto n = static_cast<int64_t>(w_.buf_.size());
      return w_.FlushLocked(err) ? n : -1;
    }
    /// Socket writes tried so far: between two equal counts the writer only filled its buffer.
    uint64_t SocketWrites() const { return w_.writes_; }
    /// Ends the writer: what it leaves, after which writes fail.
    Leftover Retire() { return w_.RetireLocked(); }

   private:
    BufWriter& w_;
    std::unique_lock<std::mutex> lock_;
  };

  /// One frame as Held::Write; false with the reason in err when the socket failed.
  bool Write(std::span<const uint8_t> a, std::span<const uint8_t> b, bool pack, std::string* err) {
    return Held(*this).Write(a, b, pack, err);
  }
  /// Bytes that were buffered before the flush, or -1 with the reason in err.
  int64_t Flush(std::string* err) { return Held(*this).Flush(err); }
  Leftover Retire() { return Held(*this).Retire(); }
  /// After Retire: done once the peer has acknowledged every frame the socket took. With give_up,
  /// the frames still unacknowledged are counted as lost and the connection is reset, so that they
  /// do not arrive after all.
  Lost Drain(bool give_up);
  /// Drops the buffer and the socket: later writes fail.
  void Reset();

 private:
  // One frame given to the writer: where it ends in the stream of bytes written to the
  // connection, its payload's length, and whether it carries a pack.
  struct Unit {
    uint64_t end;
    uint32_t payload;
    bool pack;
  };

  bool FlushLocked(std::string* err);
  // The frame a + b, or a and n bytes of make when make is given.
  bool AppendLocked(std::span<const uint8_t> a, std::span<const uint8_t> b, const Make* make,
                    size_t n, bool pack, std::string* err);
  // Forgets the frames the peer has acknowledged whole.
  void TrimAckedLocked();
  // After a flush: gives the pages of the buffer's room above what recent flushes needed back to
  // the system.
  void GiveBackLocked(size_t flushed);
  Leftover RetireLocked();
  uint64_t EndLocked() const { return buf_start_ + buf_.size(); }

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
  // The bytes [buf_start_, buf_start_ + size) of the connection's stream, not yet passed to the
  // socket or, after a failure, not all taken by it. Guarded by mu_, as is everything below.
  std::vector<uint8_t, NoFill<uint8_t>> buf_;
  uint64_t buf_start_ = 0;
  uint64_t taken_ = 0;    // stream bytes the socket took; buf_start_ <= taken_ <= the stream's end
  bool failed_ = false;   // a socket write failed: frames are kept, not written
  bool retired_ = false;  // writes fail; the socket is kept only to watch its acknowledgements
  uint64_t writes_ = 0;
  // The frames from the first one the peer may not have acknowledged whole to the last given,
  // in stream order; the first starts at units_start_.
  std::vector<Unit> units_;
  uint64_t units_start_ = 0;
  // The buffer's room that may hold pages, and what recent flushes needed.
  korvex::baselib::util::pool::HighMark room_;
};

}  // namespace korvex::net
