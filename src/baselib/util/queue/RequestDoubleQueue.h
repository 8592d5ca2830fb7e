#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "baselib/util/queue/Ring.h"
#include "baselib/util/queue/queue.h"

namespace korvex::baselib::util::queue {

/// Two bounded lists behind one mutex and condition variable; a take serves list 1 while it holds
/// anything and list 2 only when list 1 is empty. Put, callback and Close rules as in RequestQueue;
/// the byte bound covers both lists together, each element counted by its weight when it was put.
template <Nullable T>
class RequestDoubleQueue : public detail::QueueSync, public ByteBound<T> {
 public:
  using Callback = detail::Callback<T>;

  /// Capacities 0 or less: unbounded.
  RequestDoubleQueue(int64_t capacity1, int64_t capacity2)
      : capacity1_(capacity1), capacity2_(capacity2) {}
  RequestDoubleQueue(const RequestDoubleQueue&) = delete;
  RequestDoubleQueue& operator=(const RequestDoubleQueue&) = delete;

  /// Assign right after construction, before other threads can reach the queue.
  Callback failed1;
  /// True for an element that must not wait: its put ends a batch take's wait for more (assign
  /// with the callbacks; looked at only while a take waits so).
  std::function<bool(const T&)> urgent;
  Callback overflowed1;
  Callback failed2;
  Callback overflowed2;

  [[nodiscard]] bool Put1(T v) { return Put(queue1_, capacity1_, failed1, std::move(v)); }
  [[nodiscard]] bool Put2(T v) { return Put(queue2_, capacity2_, failed2, std::move(v)); }

  /// As Put1, waiting up to timeout ms of the clock behind SystemNow() while list 1 is full or
  /// the byte bound leaves no room for v; stop() ends the wait (the stopper calls Notify()). A put
  /// still refused is not handed to failed1: v stays with the caller, who keeps what it carries.
  template <typename Stop>
  [[nodiscard]] bool PutTimeout1(T& v, int64_t timeout, Stop&& stop) {
    const int64_t w = this->WeightOf(v);
    bool wake;
    {
      auto lock = LockSpinning(mu_);
      int64_t cap = 0;
      const auto fits = [&] {
        cap = capacity1_.load(std::memory_order_relaxed);
        return !closed_ && this->AdmitsLocked(w) && (cap <= 0 || queue1_.Size() < cap);
      };
      if (!fits()) {
        ++room_waiters_;
        (void)dateutil::WaitFor(room_cv_, lock, timeout,
                                [&] { return closed_ || fits() || stop(); });
        --room_waiters_;
        if (!fits()) return false;
      }
      wake = AddLocked(queue1_, cap, std::move(v), w);
    }
    if (wake) cv_.notify_all();
    return true;
  }

  [[nodiscard]] bool PutForce1(T v) {
    return PutForce(queue1_, capacity1_, overflowed1, std::move(v));
  }
  [[nodiscard]] bool PutForce2(T v) {
    return PutForce(queue2_, capacity2_, overflowed2, std::move(v));
  }

  /// Blocks until either list holds an element; list 1 first. Null once closed and empty.
  [[nodiscard]] T Get() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return queue1_.Size() > 0 || queue2_.Size() > 0 || closed_; });
    return TakeLocked();
  }

  /// As RequestQueue::GetWait, list 1 first.
  template <typename Stop>
  [[nodiscard]] T GetWait(int64_t timeout, Stop&& stop) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout < 0 ? 0 : timeout),
                 [&] { return queue1_.Size() > 0 || queue2_.Size() > 0 || closed_ || stop(); });
    return TakeLocked();
  }
  [[nodiscard]] T GetWait(int64_t timeout) {
    return GetWait(timeout, [] { return false; });
  }

  /// As GetWait, then further elements without waiting up to `max` in all, appended to out in
  /// the order single takes would give them, under one lock take; the count appended.
  template <typename Stop>
  size_t GetWaitBatch(std::vector<T>& out, size_t max, int64_t timeout, Stop&& stop) {
    return GetWaitBatch(out, max, timeout, Fill{}, stop);
  }

  /// How long a batch take waits for more elements once the first is there.
  struct Fill {
    std::chrono::microseconds wait{0};  // 0: no wait
    int64_t wake_at = 1;                // a put that makes this many queued ends the wait
  };
  /// As GetWaitBatch; where fewer than `max` are queued once the first is there, waits up to
  /// fill.wait more, so that a stream is taken many elements at a time instead of one per put. A
  /// put that makes fill.wake_at queued, fills its list to half its capacity, makes half the byte
  /// bound held or puts an urgent element, Close() and the stop end the wait early. One taker at a
  /// time waits so; another waits its time out.
  template <typename Stop>
  size_t GetWaitBatch(std::vector<T>& out, size_t max, int64_t timeout, Fill fill, Stop&& stop) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout < 0 ? 0 : timeout),
                 [&] { return queue1_.Size() > 0 || queue2_.Size() > 0 || closed_ || stop(); });
    if (fill.wait.count() > 0 && Size() > 0 && static_cast<uint64_t>(Size()) < max && !closed_) {
      fill_at_ = std::max<int64_t>(fill.wake_at, 1);
      cv_.wait_for(lock, fill.wait, [&] { return Size() >= fill_at_ || closed_ || stop(); });
      fill_at_ = 0;
    }
    const size_t n = std::min<size_t>(max, static_cast<size_t>(Size()));
    out.reserve(out.size() + n);
    // The weights sit in the slots: nothing queued is read while the putters wait for the lock.
    int64_t taken = 0;
    for (size_t i = 0; i < n; ++i) {
      Entry e = queue1_.Size() > 0 ? queue1_.RemoveFirst() : queue2_.RemoveFirst();
      taken = detail::SaturatingAdd(taken, e.weight);
      out.push_back(std::move(e.value));
    }
    this->AddBytesLocked(-taken);
    TrimLocked();
    if (n > 0) WakeRoomWaitersLocked();
    return n;
  }

  /// As RequestQueue::TakeTimeout, list 1 first.
  template <typename Stop>
  [[nodiscard]] T TakeTimeout(int64_t timeout, Stop&& stop) {
    std::unique_lock lock(mu_);
    (void)dateutil::WaitFor(cv_, lock, timeout, [&] {
      return queue1_.Size() > 0 || queue2_.Size() > 0 || closed_ || stop();
    });
    return TakeLocked();
  }

  [[nodiscard]] T GetNoWait() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  [[nodiscard]] T GetTimeout(int64_t timeout) {
    return detail::PollTimeout<T>(
        timeout, [this] { return GetNoWait(); }, [this] { return Closed(); });
  }

  void Clear() {
    std::lock_guard lock(mu_);
    queue1_.Clear();
    queue2_.Clear();
    this->ClearBytesLocked();
    WakeRoomWaitersLocked();
  }

  /// Stores vs in list 1 behind its leading elements for which behind(element) holds, in their
  /// order and whatever the bounds (count and bytes): elements given back after their send
  /// failed, or by a taker that held them, which go before what was queued after them but after
  /// what behind() names as older. How many were stored (moved out of vs): none once closed.
  template <typename Behind>
  [[nodiscard]] size_t PutFront1Behind(std::span<T> vs, Behind&& behind) {
    if (vs.empty()) return 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
      std::vector<Entry> mine;
      mine.reserve(vs.size());
      for (T& v : vs) {
        const int64_t w = this->WeightOf(v);
        mine.push_back(Entry{std::move(v), w});
      }
      std::vector<Entry> lead;
      queue1_.RemoveFirstWhile(lead, static_cast<size_t>(queue1_.Size()),
                               [&](const Entry& e) { return behind(std::as_const(e.value)); });
      queue1_.AddFirstAll(std::span(mine));
      queue1_.AddFirstAll(std::span(lead));
      for (const Entry& e : mine) this->AddBytesLocked(e.weight);
    }
    cv_.notify_all();
    return vs.size();
  }

  int64_t Size() const { return queue1_.Size() + queue2_.Size(); }
  int64_t Size1() const { return queue1_.Size(); }
  int64_t Size2() const { return queue2_.Size(); }
  int64_t GetCapacity1() const { return capacity1_.load(std::memory_order_relaxed); }
  int64_t GetCapacity2() const { return capacity2_.load(std::memory_order_relaxed); }
  void SetCapacity(int64_t capacity1, int64_t capacity2) {
    capacity1_.store(capacity1, std::memory_order_relaxed);
    capacity2_.store(capacity2, std::memory_order_relaxed);
  }

  std::string ToString1() const { return ToString(queue1_); }
  std::string ToString2() const { return ToString(queue2_); }

 private:
  struct Entry {
    T value{};
    int64_t weight = 0;
  };

  // The ring shows its elements only by giving them up: they are taken out and put back in order.
  std::string ToString(Ring<Entry>& list) const {
    std::lock_guard lock(mu_);
    std::vector<Entry> all;
    list.RemoveFirstInto(all, static_cast<size_t>(list.Size()));
    std::string out;
    for (size_t i = 0; i < all.size(); ++i) {
      if (i > 0) out += ',';
      if (!IsNull(all[i].value)) out += ValueText(all[i].value);
    }
    list.AddLastAll(all);
    return out;
  }

  // A taker waits while both lists are empty, and every put made under the same lock into empty
  // lists wakes them all; otherwise only a batch taker waiting for a fill can be asleep, and the
  // put that makes the fill up wakes it. Any other put has no one to wake. The wake comes after
  // the unlock, so a taker finds the lock free instead of blocking on it. Caller holds mu_ and
  // has just added an element.
  bool WakeAfterPutLocked(bool was_empty, bool urgent, int64_t list_size, int64_t capacity) {
    if (was_empty) return true;
    if (fill_at_ == 0) return false;
    // Half the byte bound held, or half the list's own capacity, ends a fill as well: the wait
    // must not let a put be refused nor an element be dropped, whatever fill_at_ the taker chose.
    const bool half_bytes = this->HalfHeldLocked();
    const bool half_list = capacity > 0 && list_size * 2 >= capacity;
    if (Size() < fill_at_ && !urgent && !half_bytes && !half_list) return false;
    fill_at_ = 0;  // one wake for the fill, which the waiter's look at fill_at_ sees
    return true;
  }
  // Looked at under mu_ before v is queued: only a waiting fill asks.
  bool UrgentLocked(const T& v) const {
    return fill_at_ != 0 && urgent && v != nullptr && urgent(v);
  }

  // v is taken by reference and moved only into its slot (or to the callback): a put passes the
  // element once, not through a chain of copies whose stores a load of the whole must wait for.
  bool Put(Ring<Entry>& list, const std::atomic<int64_t>& capacity, const Callback& failed, T&& v) {
    // Weighed before the lock: the element is still this thread's alone.
    const int64_t w = this->WeightOf(v);
    bool wake;
    {
      // The taker holds the lock only to move a batch out.
      const auto lock = LockSpinning(mu_);
      if (closed_ || !this->AdmitsLocked(w)) return detail::Refuse(failed, std::move(v));
      const int64_t cap = capacity.load(std::memory_order_relaxed);
      if (cap > 0 && list.Size() >= cap) return detail::Refuse(failed, std::move(v));
      wake = AddLocked(list, cap, std::move(v), w);
    }
    if (wake) cv_.notify_all();
    return true;
  }
  // Stores v of weight w, which fits, at the end of list: whether the takers are to be woken.
  // Caller holds mu_.
  bool AddLocked(Ring<Entry>& list, int64_t cap, T&& v, int64_t w) {
    const bool was_empty = queue1_.Size() == 0 && queue2_.Size() == 0;
    const bool urgent_put = UrgentLocked(v);
    list.AddLastWith([&](Entry& slot) {
      slot.value = std::move(v);
      slot.weight = w;
    });
    this->AddBytesLocked(w);
    return WakeAfterPutLocked(was_empty, urgent_put, list.Size(), cap);
  }
  // A take made room: a put waiting for it looks again. Caller holds mu_.
  void WakeRoomWaitersLocked() {
    if (room_waiters_ > 0) room_cv_.notify_all();
  }

  // The capacity is read again on every round: one set to 0 or less meanwhile ends the dropping.
  bool PutForce(Ring<Entry>& list, const std::atomic<int64_t>& capacity, const Callback& overflowed,
                T v) {
    const int64_t w = this->WeightOf(v);
    bool dropped = false;
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return detail::Refuse(overflowed, std::move(v));
      this->AddBytesLocked(w);
      const bool was_empty = queue1_.Size() == 0 && queue2_.Size() == 0;
      const bool urgent_put = UrgentLocked(v);
      for (;;) {
        const int64_t cap = capacity.load(std::memory_order_relaxed);
        if (cap <= 0 || list.Size() < cap) break;
        Entry old = list.RemoveFirst();
        dropped = true;
        this->AddBytesLocked(-old.weight);
        if (overflowed) overflowed(std::move(old.value));
      }
      list.AddLast(Entry{std::move(v), w});
      wake = WakeAfterPutLocked(was_empty, urgent_put, list.Size(),
                                capacity.load(std::memory_order_relaxed));
    }
    if (wake) cv_.notify_all();
    return !dropped;
  }

  // Caller holds mu_.
  T TakeLocked() {
    Entry e = queue1_.Size() > 0 ? queue1_.RemoveFirst() : queue2_.RemoveFirst();
    this->AddBytesLocked(-e.weight);
    TrimLocked();
    WakeRoomWaitersLocked();
    return std::move(e.value);
  }

  // An emptied list keeps the slots of a full one (at least KEEP_SLOTS), so a bounded queue never
  // gives its slots back and an unbounded one does not keep a burst's peak. Caller holds mu_.
  void TrimLocked() {
    queue1_.Trim(KeepSlots(capacity1_));
    queue2_.Trim(KeepSlots(capacity2_));
  }
  static size_t KeepSlots(const std::atomic<int64_t>& capacity) {
    const int64_t cap = capacity.load(std::memory_order_relaxed);
    return std::max<size_t>(cap > 0 ? static_cast<size_t>(cap) * 2 : 0, KEEP_SLOTS);
  }

  static constexpr size_t KEEP_SLOTS = 256;
  // mutable: ToString takes the elements out and puts them back under the lock.
  mutable Ring<Entry> queue1_;
  mutable Ring<Entry> queue2_;
  std::atomic<int64_t> capacity1_;
  std::atomic<int64_t> capacity2_;
  int64_t fill_at_ = 0;   // the size a batch taker waits for, 0 for none; under mu_
  int room_waiters_ = 0;  // puts waiting for room (PutTimeout1); under mu_
};

}  // namespace korvex::baselib::util::queue
