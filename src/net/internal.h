#pragma once

// Pieces of net shared by its own files and tests; not for other packages.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "agent/secure/SecuritySession.h"
#include "baselib/util/pool/Pool.h"
#include "baselib/util/queue/queue.h"
#include "baselib/util/sync/LoopThread.h"
#include "net/TcpSend.h"
#include "net/net.h"

namespace korvex::net::internal {

/// The shutdown key, the stop (StopNet), or a test's reset.
bool Stopping();
/// A test's reset (ResetForTest): nothing is sent or counted any more.
bool Resetting();

/// net.sessionLock: creation of the session and one whole connection attempt.
std::mutex& SessionLock();
/// net.sendLock: frame writes with net_write_lock_enabled.
std::mutex& SendLock();

/// Which sender thread runs the cycles. Cycles run one at a time anyway (each holds net.lock
/// from its timed take to its send), so the sender that ran the last cycle keeps the turn and the
/// others wait until its thread ends: a pack then wakes one thread, not the taker and, as the lock
/// passes, a second sender that finds the queue empty again.
class SenderTurn {
 public:
  /// Waits until `owner` has the turn: false, without it, once stop() holds (Notify() makes a
  /// waiter look). The holder's next call returns at once.
  bool Take(const void* owner, const std::function<bool()>& stop);
  /// The owner's thread ends: a waiting sender takes over.
  void Leave(const void* owner);
  void Notify();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const void* owner_ = nullptr;  // guarded by mu_
};
SenderTurn& GetSenderTurn();

Timings GetTimings();

/// How an element's payload is made, without a list of its own: from `source` as it is, hidden,
/// or enciphered.
struct Payload {
  enum Kind { kPlain, kHide, kEncrypt };
  std::span<const uint8_t> source;
  Kind kind = kPlain;
  const korvex::util::crypto::Cypher* cypher = nullptr;  // for kHide and kEncrypt

  /// The payload's length.
  size_t Size() const;
  /// Writes the Size() bytes of the payload at `out`, which must not overlap `source`.
  void Make(uint8_t* out) const;
};
/// The element's payload by the cipher level and the connection's keys (the plain bytes, hidden,
/// or enciphered); `label` names the rule taken for debug lines. Its source is the element's
/// bytes, or `scratch` (its room reused) where they must be filled to the cipher's block first.
/// Valid while the element, `scratch` and the keys stay as they are.
Payload PlanPayload(const TcpSend& e, int32_t level, const agent::secure::SecuritySession& keys,
                    const char** label, std::vector<uint8_t>& scratch);

/// True for a time-sync reply whose echoed agent time t1 is less than 500 ms old at `now`. t1
/// comes from outside: the age is computed without overflow, and a t1 from the future is no
/// reply to our request.
bool AcceptTimeSync(int64_t now, int64_t t1);

/// True for the oversize notice itself: a notice longer than net_send_max_bytes must not raise
/// another one, or a small limit would send notices without end.
bool IsOversizeNotice(baselib::lang::pack::Pack& p);

/// Queue elements that the writers gave back once delivered, with their written bytes' buffer, for
/// the next packs queued. An element and a buffer allocated on the calling thread and freed on
/// the sender's take the allocator's arena lock on both, and after a burst the arena gives its
/// top back and faults it in again at the next; kept elements avoid both. A burst's elements are
/// kept until the queue has stayed empty for a second; then what is kept goes down to
/// `kIdleBytes`.
class SendPool {
 public:
  /// As much as the send queue holds by default (net_send_queue_max_bytes). An element comes back
  /// only once the collector has acknowledged its frame, while the queue refills behind the
  /// writer: the queue's elements and the writer's are in use at once, and a pool that keeps less
  /// than they weigh frees some of them at every round of a steady stream, to allocate them again
  /// at the next (4 KB packs lost a quarter of their rate with 16 MiB).
  static constexpr size_t kMaxBytes = 64 << 20;
  static constexpr size_t kIdleBytes = 256 << 10;
  static constexpr size_t kMaxBuffer = 64 << 10;
  static constexpr int64_t kIdleMillis = 1000;
  /// At most this many of the next element's bytes are fetched ahead by the sender.
  static constexpr size_t kPrefetchBytes = 512;
  /// The first room of a pack written at queueing, as pack::ToBytesPack takes it.
  static constexpr size_t kRoomBytes = 512;
  /// The weight (the element and its bytes' capacity) a thread keeps of its own, and takes from
  /// the pool at once (at least one element).
  static constexpr size_t kLocalBytes = 32 << 10;

  /// A kept element, or null. Its bytes are the old ones, left as room to write over (as many as
  /// the last pack held, at least kRoomBytes where the capacity allows): the next pack is written
  /// into them without a zero fill on the putting thread.
  std::shared_ptr<TcpSend> TakeWithRoom() { return kept_.Take(); }
  /// Keeps delivered elements, as far as there is room; frees the others. Each is left empty.
  void GiveAll(std::span<std::shared_ptr<TcpSend>> es);
  /// The sender's look at its queue at `now` (milliseconds): frees what is kept over
  /// `kIdleBytes` once the queue was seen empty for `kIdleMillis`.
  void Settle(bool queue_empty, int64_t now);

 private:
  struct Elements {
    using Item = std::shared_ptr<TcpSend>;
    static constexpr size_t kOwn = kLocalBytes;
    static constexpr size_t kBatch = kLocalBytes;
    static constexpr size_t kShared = kMaxBytes;
    static size_t Weight(const Item& e) { return sizeof(TcpSend) + e->bytes.capacity(); }
    // The sender's core wrote the element last: the putting thread fetches it ahead of its write.
    static void Ahead(const Item& e, int takes) {
      if (takes > 1) {
        baselib::util::queue::PrefetchForWrite(e.get(), sizeof(TcpSend));
      } else {
        baselib::util::queue::PrefetchForWrite(e->bytes.data(),
                                               std::min(e->bytes.size(), kPrefetchBytes));
      }
    }
  };

  // Readies a delivered element to be kept: false when it is too large.
  static bool Emptied(TcpSend& e);

  baselib::util::pool::Pool<Elements> kept_;
  int64_t empty_since_ = -1;  // sender thread only
};
SendPool& GetSendPool();

/// Puts the "#KorvexSys" oversize notice for a payload of `size` bytes on send queue 1.
void QueueOversizeNotice(int64_t size);

/// The one road back into send queue 1, for what a lost connection had not delivered (handed back
/// by its writer when it was given up, or by its drain once the collector will not read it) and
/// for what a sender held when it left its cycle. They go in their order before everything queued
/// after them and behind what is older (TcpSend::seq), each flushed when it is sent again, and
/// whatever the queue's bounds: the producers are held back or refused for as long as the queue is
/// over its bound, which it exceeds by no more than what the connections and the sender held.
/// How many it took (moved out of `back`): all, but none once the queue is closed (the stop has
/// made its count).
size_t GiveBack(std::span<std::shared_ptr<TcpSend>> back);
/// Changes whenever GiveBack has put something at the front of the queue.
uint64_t GivenBack();
/// The next write order (TcpSend::seq). Caller holds the sender lock.
uint64_t NextSeq();
/// Counts lost packs in the units they carry (MeterSelf::AddSendDropped) and logs them with the
/// packs given back, under the log's cool-down.
void CountLost(std::span<const std::shared_ptr<TcpSend>> lost, int64_t given_back);
/// Counts what a stop leaves unsent as CountLost does, and says in one line what it was, also
/// when it was nothing.
void CountLeft(std::span<const std::shared_ptr<TcpSend>> left);

/// The options of a net thread: it ends with the package or at the configuration's shutdown,
/// and wakes the session's and the queues' waits when told to stop.
baselib::util::sync::LoopThread::Options ThreadOptions(const char* guard_code,
                                                       std::function<void()> on_exit);

/// Wakes every wait of the package's threads to look at their stop conditions.
void NotifyAll();

}  // namespace korvex::net::internal
