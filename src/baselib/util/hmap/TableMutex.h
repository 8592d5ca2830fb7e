#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace korvex::baselib::util::hmap {

/// The lock of a linked table. A free lock is taken with one inline compare-exchange and given
/// back with one inline exchange; std::mutex takes the same two atomic steps behind two library
/// calls, which cost a map's get more than its lookup. A thread that finds the lock taken spins
/// briefly, then sleeps on a futex until the holder gives the lock back and wakes it.
class TableMutex {
 public:
  TableMutex() = default;
  TableMutex(const TableMutex&) = delete;
  TableMutex& operator=(const TableMutex&) = delete;

  void lock() {
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      LockContended();
    }
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) Wake();
  }

 private:
  // kSleepers: taken, and a thread may sleep on it, so the holder wakes one when it gives it back.
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kTaken = 1;
  static constexpr uint32_t kSleepers = 2;
  static constexpr int kSpins = 100;

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);

  [[gnu::noinline]] void LockContended() {
    for (int i = 0; i < kSpins; ++i) {
      uint32_t expected = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(expected, kTaken, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      Relax();
    }
    // Taken from here on as kSleepers: whoever sleeps or takes it next is woken in turn.
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) {
      (void)syscall(SYS_futex, Word(), FUTEX_WAIT_PRIVATE, kSleepers, nullptr, nullptr, 0);
    }
  }

  [[gnu::noinline]] void Wake() {
    (void)syscall(SYS_futex, Word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  uint32_t* Word() { return reinterpret_cast<uint32_t*>(&state_); }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace korvex::baselib::util::hmap
