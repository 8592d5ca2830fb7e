#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "baselib/util/dateutil/TimeSource.h"

namespace korvex::test::support {

/// A clock for tests: while it lives it is the time source of SystemNow(), Now() and
/// SleepMillis(), and the one it replaced comes back when it is destroyed. Time moves only through
/// Set() and Advance(); a SleepMillis() blocks until the fake time reaches its wake-up time.
/// Destroy it only after every thread that reads it has stopped.
class FakeClock final : public korvex::baselib::util::dateutil::TimeSource {
 public:
  explicit FakeClock(int64_t start_millis);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  int64_t NowMillis() noexcept override;
  void SleepMillis(int64_t ms) override;

  /// Blocks until the fake time reaches `millis`; at once when it has. Unlike a SleepMillis() of
  /// the time left, an advance that comes between reading the time and sleeping still ends it.
  void SleepUntil(int64_t millis);
  /// As SleepUntil, ending early once interrupted() holds (looked at every real millisecond).
  void SleepUntil(int64_t millis, const std::function<bool()>& interrupted) override;

  void Set(int64_t millis);
  void Advance(int64_t millis);

  /// Waits in real time until at least count sleeps have begun since construction (finished ones
  /// included); false on time-out.
  [[nodiscard]] bool WaitForSleeps(size_t count, std::chrono::milliseconds real_timeout);
  /// Every sleep asked for so far, in milliseconds, in order.
  [[nodiscard]] std::vector<int64_t> Sleeps();
  /// As WaitForSleeps and Sleeps, counting only the sleeps of one thread: a test program's
  /// clock is shared, and a thread left running by an earlier test sleeps on it too.
  [[nodiscard]] bool WaitForSleepsOf(std::thread::id thread, size_t count,
                                     std::chrono::milliseconds real_timeout);
  [[nodiscard]] std::vector<int64_t> SleepsOf(std::thread::id thread);
  /// Waits in real time until the time has been read at least count times since construction;
  /// false on time-out. A wait that measures its time-out from the time read at its start must
  /// have read it before the test advances the clock, or its deadline moves with the advance.
  [[nodiscard]] bool WaitForReads(uint64_t count, std::chrono::milliseconds real_timeout);
  /// As ReadsOf and WaitForReads, counting only the reads of one thread: another thread (the
  /// agent log's) reads the program's clock at any moment.
  [[nodiscard]] uint64_t ReadsOf(std::thread::id thread);
  [[nodiscard]] bool WaitForReadsOf(std::thread::id thread, uint64_t count,
                                    std::chrono::milliseconds real_timeout);

 private:
  // Records nothing; mu_ held.
  void WaitLocked(std::unique_lock<std::mutex>& lock, int64_t wake);
  // mu_ held.
  void Record(int64_t ms);
  size_t CountOf(std::thread::id thread) const;

  std::atomic<int64_t> now_;
  std::atomic<uint64_t> reads_{0};
  std::mutex reads_mu_;
  std::unordered_map<std::thread::id, uint64_t> reads_of_;  // guarded by reads_mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> sleeps_;
  std::vector<std::thread::id> sleepers_;  // beside sleeps_
  korvex::baselib::util::dateutil::TimeSource* previous_;
};

}  // namespace korvex::test::support
