#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvex::baselib::util::sync {

/// A thread that runs one body again and again until it is stopped: by Stop(), or by its stop
/// condition (the configuration's shutdown, or what a test injects), which is looked at before
/// every iteration and whenever a wait of the thread is woken. Every iteration is guarded: what it
/// throws goes to Failed and the loop goes on. When the loop ends, OnExit writes the thread's own
/// shutdown line. Waits are notified: Stop(), Wake() and WakeAll() end them at once.
class LoopThread {
 public:
  struct Options {
    /// True ends the loop; none: only Stop() ends it. Must be cheap and must not block.
    std::function<bool()> Stop;
    /// The guard of each iteration: logs what it threw. Every thread has one.
    std::function<void(std::exception_ptr)> Failed;
    /// Runs on the thread as it leaves the loop.
    std::function<void()> OnExit;

    /// A loop only Stop() ends, its failed iterations given to `failed`.
    static Options Guarded(std::function<void(std::exception_ptr)> failed) {
      Options o;
      o.Failed = std::move(failed);
      return o;
    }
  };
  using Body = std::function<void(LoopThread&)>;

  /// Raises korvex::Error without options.Failed.
  LoopThread(Body body, Options options)
      : LoopThread(std::move(body), std::move(options), /*once=*/false) {}
  /// Stops and joins the thread. The owner destroys it from another thread, and declares what
  /// the wake actions name before it, so those outlive the thread.
  virtual ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  /// Starts the thread; a second call does nothing. True when this call started it.
  bool Start();
  /// Asks the loop to end after its current iteration and wakes its waits; does not block.
  void Stop();
  /// Waits for the thread to end; does nothing on the thread itself or before Start().
  void Join();

  /// True once Stop() was called or the stop condition holds.
  bool Stopping() const;
  /// True once the thread has left its loop (OnExit has run) and no wake action runs for it, nor
  /// will again.
  bool Done() const { return done_.load(); }

  /// On the thread: sleeps up to `d`. False, early, once the loop is stopping; true when the
  /// whole time passed.
  bool Wait(std::chrono::milliseconds d);
  /// As Wait, up to a point of the steady clock.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  /// Wait in milliseconds; 0 or less does not wait.
  bool WaitMillis(int64_t ms) { return Wait(std::chrono::milliseconds(ms < 0 ? 0 : ms)); }

  /// The number of Wake() calls so far. A thread whose wait ends at a time computed from what a
  /// wake announces (every configuration reload wakes every loop thread) notes it before the
  /// computation and hands it to WaitUntilWoken.
  uint64_t Wakes() const;
  /// On the thread: sleeps until `deadline` of the system clock, which follows a step of the
  /// wall clock. False, early, once the loop is stopping; true when the time passed or Wake()
  /// has been called since Wakes() returned `seen`.
  bool WaitUntilWoken(std::chrono::system_clock::time_point deadline, uint64_t seen);

  /// Makes the thread look at its stop condition now: ends a Wait() whose condition now holds and
  /// runs the wake actions, which end the waits on the thread's queues.
  void Wake();
  /// Registers an action Wake() and Stop() run, for waits outside the thread's own (a queue's
  /// Notify). Call before Start(); what it names must outlive the thread.
  void OnWake(std::function<void()> action);

  /// Wakes every started loop thread of the process, so that each sees a changed stop condition
  /// at once (the configuration calls it after setting shutdown).
  static void WakeAll();

  /// The thread the caller runs on, or null off every loop thread: for waits deep in the work of
  /// an iteration (a sampler's wait between two samples) that Stop() must end too.
  static LoopThread* Current();

 protected:
  // once: the body runs at most once (OnceThread).
  LoopThread(Body body, Options options, bool once);

 private:
  void Run();
  // The waits: until deadline, a stop, or (when end_on_wake) a Wake() after `seen`.
  template <class TimePoint>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, TimePoint deadline, bool end_on_wake,
                  uint64_t seen);
  void Report(std::exception_ptr e) const noexcept;
  // The stop condition alone, guarded.
  bool ConditionHolds() const noexcept;

  Body body_;
  Options options_;
  const bool once_;
  std::vector<std::function<void()>> wake_actions_;  // fixed once started

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> done_{false};  // written under mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t wakes_ = 0;  // guarded by mu_: counts Wake() calls, so a waiter sees one it slept past
  int waking_ = 0;      // guarded by mu_: Wake() calls running the wake actions

  std::mutex start_mu_;
  std::thread thread_;       // guarded by start_mu_
  bool registered_ = false;  // guarded by start_mu_
};

}  // namespace korvex::baselib::util::sync
