#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "baselib/util/pool/HighMark.h"
#include "net/Socket.h"
#include "net/TcpSend.h"

namespace korvex::net {

/// The session's buffered writer over one connection, writing whole frames. Bytes reach the socket
/// at Flush or when the buffer cannot take the next frame; a frame larger than the buffer goes
/// straight through. Safe from several threads: each call holds the writer's own lock.
///
/// A pack has one owner at any time: the send queue, the sender that took it, the writer of a
/// connection, or the send queue again, unless it was counted lost. The writer owns it from the
/// write that took its frame until the collector's side has acknowledged the frame whole (the
/// socket's unacknowledged bytes, SIOCOUTQ, are behind the frame's end); the pack is then
/// delivered and its element goes back to the pool. A write that fails takes nothing: the sender
/// keeps the pack for the next connection. When the connection is given up (Retire), what its
/// socket did not take whole is handed back to be sent again; so is what the socket took and the
/// peer will never read: the peer reset the connection, or it ended its own stream and stopped
/// acknowledging (see Drain), and the connection is then reset, so that nothing handed back can
/// still arrive. A peer that may still read, also one that ended its own stream and reads on, is
/// left to read what the socket took (Drain); what it has not acknowledged when the agent gives
/// up on it is counted lost and the connection reset, so that nothing arrives after it was
/// counted. No pack is sent twice but one whose acknowledgement was on its way when the
/// connection was reset.
class BufWriter {
 public:
  using Element = std::shared_ptr<TcpSend>;

  /// A peer that ended its stream and acknowledged nothing for this long has closed its socket:
  /// a closed socket on Linux never announces room again nor resets, and a peer that reads on
  /// acknowledges well within it. Longer than a delayed acknowledgement (up to 500 ms).
  static constexpr int64_t kEndedPeerStillMillis = 2000;

  BufWriter(std::shared_ptr<Socket> sock, int32_t size);

  /// Writes n bytes at the pointer given.
  using Make = std::function<void(uint8_t*)>;

  /// Packs a connection hands on when it is given up, or while it drains.
  struct Handed {
    std::vector<Element> back;  // to be sent again
    std::vector<Element> lost;  // to be counted lost
    bool done = false;          // nothing left to watch (after Retire: nothing to arrange)
  };

  /// The writer's lock held over several writes and flushes, which behave as Write and Flush.
  class Held {
   public:
    explicit Held(BufWriter& w) : w_(w), lock_(w.mu_) {}
    /// One frame, header a and payload b; `e` is the pack it carries (null for a frame of none),
    /// moved into the writer when the frame is taken.
    bool Write(std::span<const uint8_t> a, std::span<const uint8_t> b, Element* e,
               std::string* err) {
      return w_.AppendLocked(a, b, nullptr, b.size(), e, err);
    }
    /// As Write for a payload of n bytes that make(out) writes in place.
    bool WriteMade(std::span<const uint8_t> a, size_t n, const Make& make, Element* e,
                   std::string* err) {
      return w_.AppendLocked(a, {}, &make, n, e, err);
    }
    int64_t Flush(std::string* err) {
      const auto n = static_cast<int64_t>(w_.buf_.size());
      return w_.FlushLocked(err) ? n : -1;
    }
    /// Socket writes tried so far: between two equal counts the writer only filled its buffer.
    uint64_t SocketWrites() const { return w_.writes_; }
    /// Packs the writer holds whose frames the peer has not acknowledged whole yet.
    size_t Unacknowledged() const { return w_.units_.size(); }
    /// Releases the packs the peer has acknowledged since the last flush, for the pool's next
    /// takes.
    void TrimAcked() {
      if (w_.sock_ && !w_.retired_) w_.TrimAckedLocked();
    }
    /// Ends the writer (later writes fail) and hands back what it must (see the class comment).
    Handed Retire() { return w_.RetireLocked(); }

   private:
    BufWriter& w_;
    std::unique_lock<std::mutex> lock_;
  };

  /// One frame as Held::Write; false with the reason in err when the socket failed.
  bool Write(std::span<const uint8_t> a, std::span<const uint8_t> b, Element* e, std::string* err) {
    return Held(*this).Write(a, b, e, err);
  }
  /// Bytes that were buffered before the flush, or -1 with the reason in err.
  int64_t Flush(std::string* err) { return Held(*this).Flush(err); }
  Handed Retire() { return Held(*this).Retire(); }
  /// After Retire, one look at the peer at `now` (agent clock): what it acknowledges is
  /// delivered; what it has not once it will never read it (the class comment) is handed back,
  /// and with give_up what it has not is counted lost and the connection reset. With
  /// ended_closed, a peer that ended its stream is taken for closed at once, without the wait of
  /// kEndedPeerStillMillis. What the peer sends meanwhile is read and dropped.
  Handed Drain(int64_t now, bool give_up, bool ended_closed);
  /// Drops the buffer, the packs and the socket: later writes fail.
  void Reset();

 private:
  // One frame given to the writer: where it ends in the stream of bytes written to the
  // connection, and its pack (null for a frame of none).
  struct Unit {
    uint64_t end;
    Element e;
  };

  bool FlushLocked(std::string* err);
  // The frame a + b, or a and n bytes of make when make is given.
  bool AppendLocked(std::span<const uint8_t> a, std::span<const uint8_t> b, const Make* make,
                    size_t n, Element* e, std::string* err);
  // AppendLocked's two ways of writing the frame: straight to the socket, or into the buffer.
  bool WriteThroughLocked(std::span<const uint8_t> a, std::span<const uint8_t> b, const Make* make,
                          size_t n, std::string* err);
  void BufferLocked(std::span<const uint8_t> a, std::span<const uint8_t> b, const Make* make,
                    size_t n);
  // Releases the packs whose frames the peer has acknowledged whole.
  void TrimAckedLocked();
  // Moves the packs of the frames from units_[from] on into `out`.
  void HandLocked(size_t from, std::vector<Element>& out);
  // After a flush: gives the pages of the buffer's room above what recent flushes needed back to
  // the system.
  void GiveBackLocked(size_t flushed);
  Handed RetireLocked();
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
  // The bytes [buf_start_, buf_start_ + size) of the connection's stream not yet passed to the
  // socket or, after a failure, not all taken by it. Guarded by mu_, as is everything below.
  std::vector<uint8_t, NoFill<uint8_t>> buf_;
  uint64_t buf_start_ = 0;
  uint64_t taken_ = 0;    // stream bytes the socket took; buf_start_ <= taken_ <= the stream's end
  bool failed_ = false;   // a socket write failed: nothing more is taken
  bool retired_ = false;  // writes fail; the socket is kept only to watch its acknowledgements
  uint64_t writes_ = 0;
  uint64_t peer_acked_ = 0;  // stream bytes the peer acknowledged, as last read
  // Drain: peer_acked_ when it last grew, and when that was seen (agent clock; 0 before a look).
  uint64_t drain_acked_ = 0;
  int64_t drain_moved_at_ = 0;
  // The frames the peer may not have acknowledged whole, in stream order.
  std::deque<Unit> units_;
  // Acknowledged packs on their way back to the pool.
  std::vector<Element> acked_;
  // The buffer's room that may hold pages, and what recent flushes needed.
  korvex::baselib::util::pool::HighMark room_;
};

}  // namespace korvex::net
