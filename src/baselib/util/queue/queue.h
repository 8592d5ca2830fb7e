#pragma once

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "baselib/util/cpu/cpu.h"
#include "baselib/util/dateutil/dateutil.h"

namespace korvex::baselib::util::queue {

/// Elements of the queues: the empty value T{} is the null element that GetNoWait() and
/// GetTimeout() return when nothing is there (pointers, smart pointers, std::function).
template <typename T>
concept Nullable = std::default_initializable<T> && std::movable<T> && requires(const T& v) {
  { v == nullptr } -> std::convertible_to<bool>;
};

template <typename T>
bool IsNull(const T& v) {
  if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else {
    return false;
  }
}

/// The text form of a list value: the empty text for null, texts as they are, what a pointer
/// points to, else what operator<< writes.
template <typename T>
std::string ValueText(const T& v) {
  if (IsNull(v)) return std::string();
  if constexpr (std::is_convertible_v<const T&, std::string>) {
    return std::string(v);
  } else if constexpr (requires { *v; } && !std::is_same_v<std::remove_cvref_t<T>, void*>) {
    return ValueText(*v);
  } else {
    std::ostringstream out;
    out << v;
    return out.str();
  }
}

namespace detail {
// Set before main; a fetch before then is for reading, which only costs the upgrade at the write.
inline const bool kPrefetchW = cpu::Get().prefetchw;
// Out of line and outside the compiler's analysis of callers: a fetch changes nothing it can see,
// so a call it could judge would be dropped, and inlined into a caller built without PREFETCHW the
// fetches would be for reading.
#if defined(__x86_64__)
[[gnu::target("prfchw"), gnu::noipa]] inline void FetchLinesToWrite(uintptr_t at, uintptr_t end) {
  for (; at < end; at += 64) __builtin_prefetch(reinterpret_cast<const char*>(at), 1);
}
#endif
[[gnu::noipa]] inline void FetchLines(uintptr_t at, uintptr_t end) {
  for (; at < end; at += 64) __builtin_prefetch(reinterpret_cast<const char*>(at), 1);
}
}  // namespace detail

/// Fetches the lines of [p, p + n) for writing where the processor can (PREFETCHW), so that a
/// write finds them held for writing instead of shared with, or held by, the core that touched
/// them last; else for reading. A fetch never faults: the bytes may be gone by then.
inline void PrefetchForWrite(const void* p, size_t n) {
  const auto first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
#if defined(__x86_64__)
  if (detail::kPrefetchW) {
    detail::FetchLinesToWrite(first, end);
    return;
  }
#endif
  detail::FetchLines(first, end);
}

/// Tells the processor that this thread is waiting in a loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Takes mu where its other holders keep it for well under a microsecond (a batch moved in or
/// out): a short spin first spares the sleep in the kernel and the wake-up, each of which costs
/// more.
inline std::unique_lock<std::mutex> LockSpinning(std::mutex& mu) {
  for (int i = 0; i < 64; ++i) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(mu);
}

namespace detail {

// The lock, the wake-up and the closed mark of a queue.
class QueueSync {
 public:
  /// Refuses later puts and ends every wait. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wakes_.fetch_add(1, std::memory_order_relaxed);
    cv_.notify_all();
    room_cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  /// Wakes every waiting take to look at its stop condition again.
  void Notify() {
    // Taking the lock orders the wake after a waiter's look at its condition.
    { std::lock_guard lock(mu_); }
    wakes_.fetch_add(1, std::memory_order_relaxed);
    cv_.notify_all();
    room_cv_.notify_all();
  }

 protected:
  mutable std::mutex mu_;
  std::condition_variable cv_;       // a put, Close() or Notify()
  std::condition_variable room_cv_;  // a take, Close() or Notify()
  bool closed_ = false;              // guarded by mu_
  // Counts Close() and Notify() calls, for waits that watch the queue without its lock.
  std::atomic<uint32_t> wakes_{0};
};

template <typename T>
using Callback = std::function<void(T)>;

// A put into a closed queue: v goes to the put's callback.
template <typename T>
bool Refuse(const Callback<T>& callback, T v) {
  if (callback) callback(std::move(v));
  return false;
}

inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

inline int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace detail

/// A bound on the bytes a queue holds, by the weight of each element. A put that would take the
/// bytes held beyond the bound is refused (or, for a forced put, makes room by dropping the
/// oldest); an element offered to a queue holding no bytes is always taken, so no size is refused
/// for good. Without a weight, or with a bound of 0 or less, nothing is bounded by bytes. The
/// queues derive from it; the counts change only under the queue's mutex.
template <typename T>
class ByteBound {
 public:
  /// The bytes an element holds (assign with the queue's callbacks, before other threads can
  /// reach the queue).
  std::function<int64_t(const T&)> weight;

  /// 0 or less: no byte bound.
  void SetMaxBytes(int64_t max) { max_bytes_.store(max, std::memory_order_relaxed); }
  int64_t GetMaxBytes() const { return max_bytes_.load(std::memory_order_relaxed); }
  /// Bytes of what is queued, by `weight`.
  int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 protected:
  int64_t WeightOf(const T& v) const { return weight && !IsNull(v) ? weight(v) : 0; }
  // Whether w more bytes may be stored, after `added` bytes not counted yet. Caller holds the
  // queue's mutex.
  bool AdmitsLocked(int64_t w, int64_t added = 0) const {
    const int64_t max = max_bytes_.load(std::memory_order_relaxed);
    const int64_t held = detail::SaturatingAdd(bytes_.load(std::memory_order_relaxed), added);
    return max <= 0 || held <= 0 || detail::SaturatingAdd(held, w) <= max;
  }
  // At least half the bound held. Caller holds the queue's mutex.
  bool HalfHeldLocked() const {
    const int64_t max = max_bytes_.load(std::memory_order_relaxed);
    return max > 0 && bytes_.load(std::memory_order_relaxed) >= max / 2;
  }
  // Caller holds the queue's mutex.
  void AddBytesLocked(int64_t n) {
    bytes_.store(detail::SaturatingAdd(bytes_.load(std::memory_order_relaxed), n),
                 std::memory_order_relaxed);
  }
  void ClearBytesLocked() { bytes_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> max_bytes_{0};
  std::atomic<int64_t> bytes_{0};  // written under the queue's mutex
};

namespace detail {

// Polls try_take until it gives a non-null element or timeout milliseconds of SystemNow() have
// passed, or, with nothing taken, closed() holds. Sleeps a third of the remaining time between
// tries and does not wait on the condition variable, so a put does not end a sleep early.
template <typename T, typename Take, typename Closed>
T PollTimeout(int64_t timeout, Take&& try_take, Closed&& closed) {
  const int64_t deadline = SaturatingAdd(dateutil::SystemNow(), timeout);
  T v = try_take();
  int64_t wait = timeout;
  for (;;) {
    if (!IsNull(v)) return v;
    if (closed()) return T{};
    dateutil::SleepMillis(wait / 3);
    int64_t remaining = SaturatingSub(deadline, dateutil::SystemNow());
    if (remaining <= 0) return T{};
    wait = remaining;
    v = try_take();
  }
}

}  // namespace detail

}  // namespace korvex::baselib::util::queue
