#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvex::baselib::util::sync {
class LoopThread;
}

namespace korvex::baselib::util::dateutil {

class TimeSource;

inline constexpr int64_t TIME_SYNC_INTERVAL = 5000;
inline constexpr int64_t MILLIS_PER_SECOND = 1000;
inline constexpr int64_t MILLIS_PER_MINUTE = 60000;
inline constexpr int64_t MILLIS_PER_FIVE_MINUTE = 300000;
inline constexpr int64_t MILLIS_PER_TEN_MINUTE = 600000;
inline constexpr int64_t MILLIS_PER_HOUR = 3600000;
inline constexpr int64_t MILLIS_PER_DAY = 86400000;

// Format letters by their character codes.
inline constexpr int DATEFORMAT_YEAR = 121;
inline constexpr int DATEFORMAT_MONTH = 109;
inline constexpr int DATEFORMAT_DAY = 100;
inline constexpr int DATEFORMAT_HOUR = 72;
inline constexpr int DATEFORMAT_MINUTE = 77;
inline constexpr int DATEFORMAT_SECOND = 83;
inline constexpr int DATEFORMAT_MILLISECOND = 115;

namespace detail {

enum ClockMode : int { kModeUnset = 0, kModeSystem = 1, kModeCached = 2, kModeInjected = 3 };

// Read on every SystemNow(); kModeUnset until the first reading chooses the mode.
extern std::atomic<int> clock_mode;
// SyncTimeMillis: written only by the clock thread once the cached clock runs.
extern std::atomic<int64_t> sync_time_millis;
// The server-time correction.
extern std::atomic<int64_t> delta;

int64_t SlowSystemNow() noexcept;

// Epoch milliseconds, truncated from the clock's nanoseconds.
inline int64_t ReadSystemClock() noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Two's-complement wrap instead of signed overflow: the correction comes from the collector.
inline int64_t WrapAdd(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapSub(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace detail

/// The local clock in epoch milliseconds, without the server-time correction: use it for
/// intervals and time-outs. The cached 1 ms clock when KORVEX_DATETIME_MODE asks for it.
/// Never locks or allocates.
inline int64_t SystemNow() noexcept {
  switch (detail::clock_mode.load(std::memory_order_relaxed)) {
    case detail::kModeSystem:
      return detail::ReadSystemClock();
    case detail::kModeCached:
      return detail::sync_time_millis.load(std::memory_order_relaxed);
    default:
      return detail::SlowSystemNow();
  }
}

/// SystemNow() plus the server-time correction: the time that stamps what goes to the collector.
inline int64_t Now() noexcept {
  return detail::WrapAdd(SystemNow(), detail::delta.load(std::memory_order_relaxed));
}

/// Learns the correction from the collector's time; returns the new correction (serverTime minus
/// SystemNow(), scaled by syncfactor when not 0).
int64_t SetServerTime(int64_t serverTime, double syncfactor) noexcept;

/// True once the cached clock runs.
bool IsSyncTime() noexcept;

/// Starts the cached clock and its thread; it runs for the life of the process.
void StartSyncTime();

/// Sleeps ms milliseconds of the clock behind SystemNow() (real time unless a TimeSource is
/// installed); ms <= 0 returns at once.
void SleepMillis(int64_t ms);

/// On loop thread t: sleeps until the clock behind SystemNow() reads `until` (epoch ms). False,
/// early, once t is stopping; true when the time came or t has been woken since t.Wakes() gave
/// `seen`. On the real clock the wait follows a step of the wall clock; under an installed
/// TimeSource it is that source's sleep.
bool SleepUntil(korvex::baselib::util::sync::LoopThread& t, int64_t until, uint64_t seen);

/// The time of the clock behind SystemNow() at which Now() reads t.
inline int64_t ToSystemTime(int64_t t) noexcept {
  return detail::WrapSub(t, detail::delta.load(std::memory_order_relaxed));
}

/// True while a TimeSource is installed.
bool TimeSourceInstalled() noexcept;

/// Waits on cv, whose mutex `lock` holds, up to ms milliseconds of the clock behind SystemNow()
/// until ready() holds; true when it holds. A notify of cv makes the wait look at ready() again.
/// An installed TimeSource moves without notifying anyone, so under one the wait looks at the
/// clock every real millisecond.
template <class Ready>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms,
             Ready&& ready) {
  if (ms < 0) ms = 0;
  if (!TimeSourceInstalled()) return cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
  int64_t deadline = 0;
  if (__builtin_add_overflow(SystemNow(), ms, &deadline)) deadline = INT64_MAX;
  while (!ready()) {
    if (SystemNow() >= deadline) return false;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

/// Installs a time source for SystemNow(), Now() and SleepMillis(); nullptr restores the system
/// clock (or the cached clock). Returns the source installed before. A thread that reads or sleeps
/// on a source keeps it alive until it returns, however soon the source is replaced.
std::shared_ptr<TimeSource> SetTimeSource(std::shared_ptr<TimeSource> source);

// Date texts and period numbers, all in UTC; t is epoch milliseconds. Times before 2000-01-01 give
// the texts of its first moment.

/// "20231114 22:13:20"
std::string DateTime(int64_t t);
/// "20231114 22:13:20.123"
std::string TimeStamp(int64_t t);
/// TimeStamp(Now()).
std::string TimeStampNow();
/// "20231114"
std::string YYYYMMDD(int64_t t);
/// "20231114221320"
std::string Ymdhms(int64_t t);
/// Days, minutes and five-minute periods since 2000-01-01 00:00 UTC, truncated toward zero.
int64_t GetDateUnit(int64_t t);
int64_t GetDateUnitNow();
int64_t GetMinUnit(int64_t t);
int64_t GetFiveMinUnit(int64_t t);
/// Start of the day written as yyyymmdd in s: 0 for the empty text, 2000-01-01 for earlier years,
/// 2100-01-01 for later ones.
int64_t GetYmdTime(std::string_view s);

}  // namespace korvex::baselib::util::dateutil
