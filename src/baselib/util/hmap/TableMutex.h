#pragma once

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace korvex::baselib::util::hmap {

/// Orders every other running thread of the process as if each had run a full fence, through
/// membarrier(2). False where the kernel or a sandbox refuses it.
struct ProcessFence {
  static bool Run() {
    static const bool registered =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
  }
};

/// The lock of a linked table. A free lock is taken with one inline compare-exchange and given
/// back with a plain store: a map's get costs little more than its atomic steps, and std::mutex
/// takes two of them behind two library calls. A thread that finds the lock taken spins briefly,
/// then counts itself a sleeper and sleeps on a futex until a holder gives the lock back and
/// wakes it.
///
/// The holder reads the sleeper count after its store, which the processor may move before it;
/// a thread about to sleep runs `Fence` between counting itself and its first look at the lock,
/// so that either the holder sees it counted or it sees the lock free. Where Fence::Run() fails,
/// sleeps are cut short at intervals instead, so that a missed wake-up only delays.
template <class Fence>
class BasicTableMutex {
 public:
  BasicTableMutex() = default;
  BasicTableMutex(const BasicTableMutex&) = delete;
  BasicTableMutex& operator=(const BasicTableMutex&) = delete;

  void lock() {
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      LockContended();
    }
  }

  void unlock() {
    state_.store(kFree, std::memory_order_release);
    // The compiler keeps the read after the store; see the class comment for the processor.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_relaxed) != 0) [[unlikely]]
      Wake();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kTaken = 1;
  static constexpr int kSpins = 100;
  // Without the fence, the longest a missed wake-up can hold a sleeper back.
  static constexpr long kBackstopNanos = 1'000'000;

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);

  bool TryTake() {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  [[gnu::noinline]] void LockContended() {
    for (int i = 0; i < kSpins; ++i) {
      if (state_.load(std::memory_order_relaxed) == kFree && TryTake()) return;
      Relax();
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const bool fenced = Fence::Run();
    const timespec backstop{0, kBackstopNanos};
    while (!TryTake()) {
      (void)syscall(SYS_futex, Word(), FUTEX_WAIT_PRIVATE, kTaken, fenced ? nullptr : &backstop,
                    nullptr, 0);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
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
  // Threads past their spins that have not yet taken the lock.
  std::atomic<uint32_t> sleepers_{0};
};

using TableMutex = BasicTableMutex<ProcessFence>;

}  // namespace korvex::baselib::util::hmap
