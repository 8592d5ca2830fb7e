#pragma once

// Pieces of net shared by its own files and tests; not for other packages.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "agent/secure/SecuritySession.h"
#include "baselib/util/sync/LoopThread.h"
#include "net/BufWriter.h"
#include "net/TcpSend.h"
#include "net/net.h"

namespace korvex::net::internal {

/// The shutdown key, or a test's stop.
bool Stopping();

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

/// The protected payload of an element, by the cipher level and the session keys; `label` names
/// the rule taken for debug lines.
std::vector<uint8_t> ProtectPayload(TcpSend& e, int32_t level,
                                    const agent::secure::SecuritySession& keys, const char** label);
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
/// The payload ProtectPayload gives, as a Payload: its source is the element's bytes, or
/// `scratch` (its room reused) where they must be written or filled first. Valid while the element,
/// `scratch` and the keys stay as they are.
Payload PlanPayload(TcpSend& e, int32_t level, const agent::secure::SecuritySession& keys,
                    const char** label, std::vector<uint8_t>& scratch);

/// True for a time-sync reply whose echoed agent time t1 is less than 500 ms old at `now`. t1
/// comes from outside: the age is computed without overflow, and a t1 from the future is no
/// reply to our request.
bool AcceptTimeSync(int64_t now, int64_t t1);

/// True for the oversize notice itself: a notice longer than net_send_max_bytes must not raise
/// another one, or a small limit would send notices without end.
bool IsOversizeNotice(baselib::lang::pack::Pack& p);
bool IsOversizeNotice(const TcpSend& e);

/// The type of the element's pack, also after the pack was written at queueing and dropped.
int16_t PackType(const TcpSend& e);
/// False for an element without a pack (nothing to send).
bool HasPack(const TcpSend& e);

/// Queue elements that the sender gave back once sent, with their written bytes' buffer, for
/// the next packs queued. An element and a buffer allocated on the calling thread and freed on
/// the sender's take the allocator's arena lock on both, and after a burst the arena gives its
/// top back and faults it in again at the next; kept elements avoid both. A burst's elements are
/// kept until the queue has stayed empty for a second; then what is kept goes down to
/// `kIdleBytes`.
class SendPool {
 public:
  static constexpr size_t kMaxBytes = 16 << 20;
  static constexpr size_t kIdleBytes = 256 << 10;
  static constexpr size_t kMaxBuffer = 64 << 10;
  static constexpr int64_t kIdleMillis = 1000;
  /// At most this many of the next element's bytes are fetched ahead by a take.
  static constexpr size_t kPrefetchBytes = 512;
  /// The first room of a pack written at queueing, as pack::ToBytesPack takes it.
  static constexpr size_t kRoomBytes = 512;
  /// A kept element (its bytes empty, with their capacity), or null.
  std::shared_ptr<TcpSend> Take();
  /// As Take, with the old bytes left as room to write over (as many as the last pack held, at
  /// least kRoomBytes where the capacity allows): the next pack is written into them without a
  /// zero fill on the putting thread. A thread takes up to kLocalCount elements (kLocalBytes by
  /// weight, at least one) under one lock take and hands them out on its next calls.
  std::shared_ptr<TcpSend> TakeWithRoom();
  static constexpr size_t kLocalCount = 8;
  static constexpr size_t kLocalBytes = 32 << 10;
  /// Keeps an element no one else holds if there is room, otherwise frees it.
  void Give(std::shared_ptr<TcpSend>&& e);
  /// Give for each element, under one lock take; the kept ones are moved out.
  void GiveAll(std::span<std::shared_ptr<TcpSend>> es);
  /// The sender's look at its queue at `now` (milliseconds): frees what is kept over
  /// `kIdleBytes` once the queue was seen empty for `kIdleMillis`.
  void Settle(bool queue_empty, int64_t now);

 private:
  // A kept element with what was read of it while the giving thread had its lines: a take needs
  // neither to touch the element under the lock nor to miss on it to fetch its bytes ahead.
  struct Kept {
    std::shared_ptr<TcpSend> e;
    size_t weight = 0;
    uint8_t* room = nullptr;  // its bytes
    size_t room_size = 0;
    // The bytes its last pack took, as many as the next pack is likely to write: only their lines
    // are fetched for writing, while the room past them stays with the thread that filled it.
    size_t used = 0;
  };
  // What a thread took from the pool and has not handed out yet. Its elements leave the pool's
  // count when taken, as one handed out does; they are freed with the thread.
  struct Local {
    const SendPool* pool = nullptr;  // whose elements these are (compared only, never followed)
    std::array<Kept, kLocalCount> kept;
    size_t next = 0;  // kept[next, count) are left
    size_t count = 0;
  };
  static Local& ThisThread();
  static size_t Weight(const TcpSend& e) { return sizeof(TcpSend) + e.bytes.capacity(); }
  // Drops a sent element's pack and makes its bytes the room for the next one, with the bytes it
  // held in `used`; false when it cannot be kept. Caller need not hold mu_.
  static bool Emptied(std::shared_ptr<TcpSend>& e, size_t& used);
  // Keeps e, its bytes as they are, if there is room. Caller holds mu_.
  void KeepLocked(std::shared_ptr<TcpSend>& e, size_t used);
  void KeepAtMost(size_t bytes);
  // Shows the element the next take from the pool would get. Caller holds mu_.
  void ShowTopLocked();
  // Fetches the lines of a kept element that the next pack is likely to write.
  static void Fetch(const TcpSend* e, const uint8_t* room, size_t bytes);

  std::mutex mu_;
  std::vector<Kept> kept_;    // guarded by mu_
  size_t bytes_ = 0;          // Weight of what is kept, guarded by mu_
  int64_t empty_since_ = -1;  // sender thread only
  // What a take from the pool would get first, for a thread that has handed out its last element
  // to fetch ahead without the lock. Written under mu_, read without it and only fetched from: one
  // that is gone by then costs a fetch in vain, nothing else.
  std::atomic<const TcpSend*> top_{nullptr};
  std::atomic<const uint8_t*> top_room_{nullptr};
  std::atomic<size_t> top_bytes_{0};
};
SendPool& GetSendPool();

/// Puts the "#KorvexSys" oversize notice for a payload of `size` bytes on send queue 1.
void QueueOversizeNotice(int64_t size);

/// The pack bytes of a payload that ProtectPayload made with the same level and keys; a padded
/// enciphered payload keeps its zero fill, which the collector reads past as it always does.
std::vector<uint8_t> UnprotectPayload(uint8_t flag, std::span<const uint8_t> payload, int32_t level,
                                      const agent::secure::SecuritySession& keys);
/// What a retired writer left: its frames (protected with `level` and `keys`) go back to the
/// front of the send queue, as far as its byte bound lets them; what does not fit is counted as
/// dropped. Time-sync frames are no packs and are left out; each pack given back is flushed when
/// it is sent again.
void GiveBack(const BufWriter::Leftover& left, int32_t level,
              const agent::secure::SecuritySession& keys);
/// Counts packs (and their bytes) a lost connection took with it, and logs them with the packs
/// given back, under the log's cool-down.
void Dropped(int64_t packs, int64_t bytes, int64_t given_back);

/// The options of a net thread: it ends with the package or at the configuration's shutdown,
/// and wakes the session's and the queues' waits when told to stop.
baselib::util::sync::LoopThread::Options ThreadOptions(const char* guard_code,
                                                       std::function<void()> on_exit);

/// Wakes every wait of the package's threads to look at their stop conditions.
void NotifyAll();

}  // namespace korvex::net::internal
