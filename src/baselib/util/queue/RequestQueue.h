#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "baselib/util/queue/Ring.h"
#include "baselib/util/queue/queue.h"

namespace korvex::baselib::util::queue {

/// A bounded first-in-first-out hand-off between threads. Put refuses when full, PutForce drops the
/// oldest; full is by count, and by bytes where a byte bound is set (ByteBound: an element is
/// weighed when it is put and again when it leaves, so its weight must not change while it is
/// queued). Close() ends the queue: later puts are refused (handed to Failed, or Overflowed for
/// PutForce) and every take returns what is left, then null at once. The callbacks run on the
/// producer's thread under the queue's mutex: they must not call this queue, but may put into
/// another one.
template <Nullable T>
class RequestQueue : public detail::QueueSync, public ByteBound<T> {
 public:
  using Callback = detail::Callback<T>;

  /// capacity 0 or less: unbounded.
  explicit RequestQueue(int64_t capacity) : capacity_(capacity) {}
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  /// Assign right after construction, before other threads can reach the queue.
  Callback Failed;
  Callback Overflowed;

  /// False when full: v is handed to Failed instead.
  [[nodiscard]] bool Put(T v) {
    const int64_t w = this->WeightOf(v);
    {
      std::lock_guard lock(mu_);
      if (closed_ || !FitsLocked(w)) return detail::Refuse(Failed, std::move(v));
      queue_.AddLast(std::move(v));
      this->AddBytesLocked(w);
    }
    // Woken after the unlock, a taker finds the lock free instead of blocking on it at once.
    cv_.notify_all();
    return true;
  }

  /// Always stores v; false when older elements were dropped for it (each handed to Overflowed).
  [[nodiscard]] bool PutForce(T v) {
    bool kept_all;
    {
      std::lock_guard lock(mu_);
      if (closed_) return detail::Refuse(Overflowed, std::move(v));
      kept_all = PutForceLocked(std::move(v));
    }
    cv_.notify_all();
    return kept_all;
  }

  /// PutForce for each element in order, under one lock take and with one wake-up; false when
  /// any was refused or any older element dropped.
  bool PutForceAll(std::span<T> vs) {
    bool kept_all = true;
    {
      std::lock_guard lock(mu_);
      for (T& v : vs) {
        kept_all =
            (closed_ ? detail::Refuse(Overflowed, std::move(v)) : PutForceLocked(std::move(v))) &&
            kept_all;
      }
    }
    cv_.notify_all();
    return kept_all;
  }

  /// Waits while the queue is full: false, v dropped, once it is closed or stop() holds (the
  /// stopper calls Notify()).
  template <typename Stop>
  [[nodiscard]] bool PutWait(T v, Stop&& stop) {
    const int64_t w = this->WeightOf(v);
    std::unique_lock lock(mu_);
    room_cv_.wait(lock, [&] { return closed_ || FitsLocked(w) || stop(); });
    return AddIfRoomLocked(std::move(v), w);
  }

  /// As PutWait, giving up after timeout ms of the clock behind SystemNow(): false, v dropped.
  template <typename Stop>
  [[nodiscard]] bool PutTimeout(T v, int64_t timeout, Stop&& stop) {
    const int64_t w = this->WeightOf(v);
    std::unique_lock lock(mu_);
    (void)dateutil::WaitFor(room_cv_, lock, timeout,
                            [&] { return closed_ || FitsLocked(w) || stop(); });
    return AddIfRoomLocked(std::move(v), w);
  }

  /// Stores the leading elements of vs that fit, under one lock take and with one wake-up: how
  /// many were stored (moved out of vs). The rest are not handed to Failed; the caller keeps them.
  [[nodiscard]] size_t PutBatch(std::span<T> vs) {
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      if (!closed_) n = AddWhileRoomLocked(vs);
    }
    if (n > 0) cv_.notify_all();
    return n;
  }

  /// Waits up to timeout ms of the clock behind SystemNow() while the queue is full, then stores v
  /// unless the queue is closed or stop() holds, room or not (the stopper calls Notify()): for a
  /// put whose stop means that v is no longer wanted. Whether v was stored; left as it was when
  /// not.
  template <typename Stop>
  [[nodiscard]] bool PutUnlessStopped(T& v, int64_t timeout, Stop&& stop) {
    const int64_t w = this->WeightOf(v);
    {
      auto lock = LockSpinning(mu_);
      (void)dateutil::WaitFor(room_cv_, lock, timeout,
                              [&] { return closed_ || stop() || FitsLocked(w); });
      if (closed_ || stop() || !FitsLocked(w)) return false;
      queue_.AddLast(std::move(v));
      this->AddBytesLocked(w);
    }
    cv_.notify_all();
    return true;
  }

  /// As PutBatch, waiting while the queue is full: how many were stored once all are, or once a
  /// wait for room has lasted timeout ms of the clock behind SystemNow(), the queue is closed or
  /// stop() holds (the stopper calls Notify()).
  template <typename Stop>
  [[nodiscard]] size_t PutBatchTimeout(std::span<T> vs, int64_t timeout, Stop&& stop) {
    return PutBatchWait(vs, timeout, 0, stop);
  }

  /// As PutBatchTimeout, waking the takers after the put only when the queue then holds at least
  /// wake_at elements (earlier puts' included), and always before a wait for room. A producer
  /// handing over a stream of batches saves the takers a wake-up per batch; its last put passes
  /// wake_at 1 (with no elements if need be), since what it leaves below wake_at is otherwise
  /// taken only when a take's own wait ends.
  template <typename Stop>
  [[nodiscard]] size_t PutBatchTimeoutWakeAt(std::span<T> vs, int64_t timeout, int64_t wake_at,
                                             Stop&& stop) {
    return PutBatchWait(vs, timeout, std::max<int64_t>(wake_at, 1), stop);
  }

  /// Waits until every element has been taken: false once the queue is closed or stop() holds
  /// with elements left (the stopper calls Notify()).
  template <typename Stop>
  bool WaitEmpty(Stop&& stop) {
    std::unique_lock lock(mu_);
    room_cv_.wait(lock, [&] { return queue_.Size() == 0 || closed_ || stop(); });
    return queue_.Size() == 0;
  }

  /// Blocks until an element is there and takes the oldest; null once closed and empty.
  [[nodiscard]] T Get() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return queue_.Size() > 0 || closed_; });
    return TakeLocked();
  }

  /// Waits up to timeout ms for an element, woken by the put: the oldest element, or null at the
  /// time-out, once closed and empty, or once stop() holds (the stopper calls Notify()).
  template <typename Stop>
  [[nodiscard]] T GetWait(int64_t timeout, Stop&& stop) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout < 0 ? 0 : timeout),
                 [&] { return queue_.Size() > 0 || closed_ || stop(); });
    return TakeLocked();
  }
  [[nodiscard]] T GetWait(int64_t timeout) {
    return GetWait(timeout, [] { return false; });
  }

  /// As GetWait, the time-out measured on the clock behind SystemNow().
  template <typename Stop>
  [[nodiscard]] T TakeTimeout(int64_t timeout, Stop&& stop) {
    std::unique_lock lock(mu_);
    (void)dateutil::WaitFor(cv_, lock, timeout,
                            [&] { return queue_.Size() > 0 || closed_ || stop(); });
    return TakeLocked();
  }

  /// As TakeTimeout, taking up to max of the oldest elements at once (appended to out) with one
  /// wake-up of the putters: how many. Where SetTakeSpin allows it, the take after one that took
  /// at least half of its max first watches an empty queue for a while before it sleeps.
  template <typename Stop>
  size_t TakeBatchTimeout(std::vector<T>& out, size_t max, int64_t timeout, Stop&& stop) {
    return TakeBatchTimeout(out, max, 0, timeout, std::forward<Stop>(stop));
  }

  /// As TakeBatchTimeout, taking besides no more than max_bytes by weight (0 or less: no bound),
  /// but always the oldest element.
  template <typename Stop>
  size_t TakeBatchTimeout(std::vector<T>& out, size_t max, int64_t max_bytes, int64_t timeout,
                          Stop&& stop) {
    if (streaming_.load(std::memory_order_relaxed)) SpinWhileEmpty();
    auto lock = LockSpinning(mu_);
    (void)dateutil::WaitFor(cv_, lock, timeout,
                            [&] { return queue_.Size() > 0 || closed_ || stop(); });
    size_t n;
    if (this->weight) {
      int64_t taken = 0;
      bool first = true;
      n = queue_.RemoveFirstWhile(out, max, [&](const T& v) {
        const int64_t w = this->WeightOf(v);
        if (max_bytes > 0 && !first && detail::SaturatingAdd(taken, w) > max_bytes) return false;
        taken = detail::SaturatingAdd(taken, w);
        first = false;
        return true;
      });
      this->AddBytesLocked(-taken);
    } else {
      n = queue_.RemoveFirstInto(out, max);
    }
    queue_.Trim(KeepSlots());
    streaming_.store(n > 0 && 2 * n >= max, std::memory_order_relaxed);
    lock.unlock();
    // Woken after the unlock, a putter finds the lock free instead of blocking on it at once.
    if (n > 0) room_cv_.notify_all();
    return n;
  }

  /// How long (microseconds) a batch take watches the empty queue at most before it sleeps, where
  /// the take before it took at least half of its max. A producer that hands over a stream of
  /// batches then finds the taker awake: neither pays the wake-up, which costs more than a batch's
  /// hand-over, while a trickle of single elements still lets the taker sleep. A watch that ends
  /// empty halves the next one (down to a sixteenth), one that sees an element doubles it: where
  /// the producer waits for a processor, the taker does not spend the time it needs. 0 (the
  /// default): a take sleeps at once.
  void SetTakeSpin(int64_t micros) {
    spin_micros_.store(micros, std::memory_order_relaxed);
    spin_budget_.store(micros, std::memory_order_relaxed);
  }

  /// The oldest element, or null when empty.
  [[nodiscard]] T GetNoWait() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  /// The oldest non-null element that turns up within timeout ms, polled; else null.
  [[nodiscard]] T GetTimeout(int64_t timeout) {
    return detail::PollTimeout<T>(
        timeout, [this] { return GetNoWait(); }, [this] { return Closed(); });
  }

  void Clear() {
    std::lock_guard lock(mu_);
    queue_.Clear();
    this->ClearBytesLocked();
    room_cv_.notify_all();
  }

  int64_t Size() const { return queue_.Size(); }
  int64_t GetCapacity() const { return capacity_.load(std::memory_order_relaxed); }
  /// Applies from the next put on; elements beyond it stay.
  void SetCapacity(int64_t size) { capacity_.store(size, std::memory_order_relaxed); }

 private:
  // wake_at 0: the takers are woken when this put stored any element.
  template <typename Stop>
  size_t PutBatchWait(std::span<T> vs, int64_t timeout, int64_t wake_at, Stop& stop) {
    size_t n = 0;
    bool wake = false;  // stored since the takers were last woken
    {
      auto lock = LockSpinning(mu_);
      while (!closed_) {
        const size_t stored = AddWhileRoomLocked(vs.subspan(n));
        n += stored;
        wake = wake || stored > 0;
        if (n == vs.size() || stop()) break;
        // The takers make the room waited for below.
        if (std::exchange(wake, false) || (wake_at > 0 && queue_.Size() > 0)) cv_.notify_all();
        // Room for a quarter of the queue (or the rest) before going on, so a taker that frees
        // one place at a time does not wake this thread for every element.
        const int64_t cap = capacity_.load(std::memory_order_relaxed);
        const int64_t want =
            std::min<int64_t>(static_cast<int64_t>(vs.size() - n), std::max<int64_t>(cap / 4, 1));
        if (!dateutil::WaitFor(room_cv_, lock, timeout, [&] {
              return closed_ || stop() ||
                     (FreeLocked() >= want && this->AdmitsLocked(this->WeightOf(vs[n])));
            })) {
          const size_t last = closed_ ? 0 : AddWhileRoomLocked(vs.subspan(n));
          n += last;
          wake = last > 0;
          break;
        }
      }
      if (wake_at > 0) wake = queue_.Size() >= wake_at;
    }
    // Woken after the unlock, a taker finds the lock free instead of blocking on it at once.
    if (wake) cv_.notify_all();
    return n;
  }

  // Room for one more element of w bytes. Caller holds mu_.
  bool FitsLocked(int64_t w) const {
    const int64_t cap = capacity_.load(std::memory_order_relaxed);
    return (cap <= 0 || queue_.Size() < cap) && this->AdmitsLocked(w);
  }
  // Free places; the most an int64 holds when unbounded. Caller holds mu_.
  int64_t FreeLocked() const {
    const int64_t cap = capacity_.load(std::memory_order_relaxed);
    return cap <= 0 ? INT64_MAX : cap - queue_.Size();
  }
  // Moves the leading elements of vs that fit into the list: how many. Caller holds mu_.
  size_t AddWhileRoomLocked(std::span<T> vs) {
    const int64_t room = FreeLocked();
    size_t n = room <= 0 ? 0 : std::min(vs.size(), static_cast<size_t>(room));
    if (this->weight) {
      // As one put after another: each is admitted with the bytes stored before it.
      int64_t added = 0;
      for (size_t i = 0; i < n; ++i) {
        const int64_t w = this->WeightOf(vs[i]);
        if (!this->AdmitsLocked(w, added)) {
          n = i;
          break;
        }
        added = detail::SaturatingAdd(added, w);
      }
      this->AddBytesLocked(added);
    }
    queue_.AddLastAll(vs.first(n));
    return n;
  }
  // Caller holds mu_.
  bool AddIfRoomLocked(T v, int64_t w) {
    if (closed_ || !FitsLocked(w)) return false;
    queue_.AddLast(std::move(v));
    this->AddBytesLocked(w);
    cv_.notify_all();
    return true;
  }
  // Stores v, dropping the oldest elements into Overflowed while the queue is full by count or by
  // bytes; false when any was dropped. The capacity is read again on every round: one set to 0 or
  // less meanwhile ends the dropping. Caller holds mu_.
  bool PutForceLocked(T v) {
    const int64_t w = this->WeightOf(v);
    bool dropped = false;
    while (queue_.Size() > 0 && !FitsLocked(w)) {
      T old = queue_.RemoveFirst();
      this->AddBytesLocked(-this->WeightOf(old));
      dropped = true;
      if (Overflowed) Overflowed(std::move(old));
    }
    queue_.AddLast(std::move(v));
    this->AddBytesLocked(w);
    return !dropped;
  }
  // Caller holds mu_.
  T TakeLocked() {
    T v = queue_.RemoveFirst();
    this->AddBytesLocked(-this->WeightOf(v));
    queue_.Trim(KeepSlots());
    if (!IsNull(v)) room_cv_.notify_all();
    return v;
  }

  // Returns once the queue holds an element, Close() or Notify() is called, or the watch's time
  // has passed. Not under mu_: the size is read as the putters store it. After a few looks the
  // watch gives the processor up at each one, so that a putter sharing it (a loaded machine) runs.
  void SpinWhileEmpty() {
    const int64_t most = spin_micros_.load(std::memory_order_relaxed);
    if (most <= 0 || queue_.Size() > 0) return;
    int64_t budget = spin_budget_.load(std::memory_order_relaxed);
    if (budget <= 0 || budget > most) budget = most;
    const uint32_t wakes = wakes_.load(std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(budget);
    for (unsigned i = 1; queue_.Size() == 0 && wakes_.load(std::memory_order_relaxed) == wakes;
         ++i) {
      if (i <= kSpinPauses) {
        CpuRelax();
      } else {
        std::this_thread::yield();
      }
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) {
        spin_budget_.store(std::max(budget / 2, std::max<int64_t>(most / 16, 1)),
                           std::memory_order_relaxed);
        return;
      }
    }
    spin_budget_.store(std::min(budget * 2, most), std::memory_order_relaxed);
  }

  // The slots an emptied queue keeps: those of a full queue, and at least KEEP_SLOTS.
  size_t KeepSlots() const {
    const int64_t cap = capacity_.load(std::memory_order_relaxed);
    return std::max<size_t>(cap > 0 ? static_cast<size_t>(cap) * 2 : 0, KEEP_SLOTS);
  }

  static constexpr size_t KEEP_SLOTS = 256;
  static constexpr unsigned kSpinPauses = 64;  // looks before the watch starts yielding
  Ring<T> queue_;
  std::atomic<int64_t> capacity_;
  std::atomic<int64_t> spin_micros_{0};
  std::atomic<int64_t> spin_budget_{0};
  std::atomic<bool> streaming_{false};  // the last batch take took at least half of its max
};

}  // namespace korvex::baselib::util::queue
