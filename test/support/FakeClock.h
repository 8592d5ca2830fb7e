#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "baselib/util/dateutil/TimeSource.h"

namespace korvex::test::support {

/// A clock for tests: while it lives it is the time source of SystemNow(), Now() and
/// SleepMillis(), and the one it replaced comes back when it is destroyed. Time moves only through
/// Set() and Advance(); a SleepMillis() blocks until the fake time reaches its wake-up time.
/// It may be destroyed while other threads still read it: each keeps the clock's state alive until
/// it returns, and a thread asleep on it wakes at once, since the time it waits for can no longer
/// come.
class FakeClock final {
 public:
  explicit FakeClock(int64_t start_millis);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  int64_t NowMillis() noexcept;
  void SleepMillis(int64_t ms);

  /// Blocks until the fake time reaches `millis`; at once when it has. Unlike a SleepMillis() of
  /// the time left, an advance that comes between reading the time and sleeping still ends it.
  void SleepUntil(int64_t millis);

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
  class Source;
  std::shared_ptr<Source> source_;
  std::shared_ptr<korvex::baselib::util::dateutil::TimeSource> previous_;
};

}  // namespace korvex::test::support
