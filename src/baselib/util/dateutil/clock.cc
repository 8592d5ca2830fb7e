#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "baselib/util/dateutil/TimeSource.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/dateutil/internal.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::baselib::util::dateutil {

namespace detail {

std::atomic<int> clock_mode{kModeUnset};
std::atomic<int64_t> sync_time_millis{0};
std::atomic<int64_t> delta{0};

bool SyncTimeWanted(const std::optional<std::string>& mode) noexcept {
  return mode.has_value() && !mode->empty() && *mode != "default";
}

int64_t SaturatingTruncate(double v) noexcept {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace detail

namespace {

// A change of the server-time correction at least this large wakes the sleeping loop threads.
constexpr int64_t kCorrectionStepMillis = 1000;

namespace sync = korvex::baselib::util::sync;

using detail::clock_mode;

// Guards the mode choice and source changes; never taken on the reading path.
std::mutex mode_mu;
bool mode_chosen = false;
// The mode without an injected source: kModeSystem or kModeCached.
std::atomic<int> base_mode{detail::kModeSystem};
// A reader copies the installed source under source_mu and calls it through its copy, so that a
// source replaced while a thread still reads or sleeps on it lives until that thread returns.
// Taken on the reading path only while a source is installed.
std::mutex source_mu;
std::shared_ptr<TimeSource> source;  // guarded by source_mu

std::shared_ptr<TimeSource> InstalledSource() {
  std::lock_guard lock(source_mu);
  return source;
}
// Written only by StartSyncTime and then by the clock thread.
std::atomic<int64_t> last_sync_time{0};

void PublishLocked() {
  const bool injected = InstalledSource() != nullptr;
  clock_mode.store(injected ? detail::kModeInjected : base_mode.load(std::memory_order_relaxed),
                   std::memory_order_release);
}

// A tick is due every millisecond on a steady schedule; a late wake-up stores the current time
// and does not replay the ticks it missed.
void ClockTick(sync::LoopThread& self, std::chrono::steady_clock::time_point& next) {
  using std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(1);
  (void)self.WaitUntil(next);
  int64_t fired = detail::ReadSystemClock();
  detail::sync_time_millis.store(fired, std::memory_order_relaxed);
  if (fired > last_sync_time.load(std::memory_order_relaxed) + TIME_SYNC_INTERVAL) {
    int64_t now = detail::ReadSystemClock();
    last_sync_time.store(now, std::memory_order_relaxed);
    detail::sync_time_millis.store(now, std::memory_order_relaxed);
  }
  next += kTick;
  auto now = steady_clock::now();
  if (next < now) next = now;
}

void StartSyncTimeLocked() {
  if (base_mode.load(std::memory_order_relaxed) == detail::kModeCached) return;
  int64_t now = detail::ReadSystemClock();
  detail::sync_time_millis.store(now, std::memory_order_relaxed);
  last_sync_time.store(now, std::memory_order_relaxed);
  // Runs for the life of the process: never destroyed. A tick that fails loses nothing: the
  // next one, a millisecond later, stores the time again.
  auto* clock =
      new sync::LoopThread([next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1)](
                               sync::LoopThread& self) mutable { ClockTick(self, next); },
                           sync::LoopThread::Options::Guarded([](std::exception_ptr) {}));
  clock->Start();
  base_mode.store(detail::kModeCached, std::memory_order_relaxed);
  PublishLocked();
}

void ChooseModeLocked() {
  if (mode_chosen) return;
  mode_chosen = true;
  if (detail::SyncTimeWanted(envutil::Lookup("KORVEX_DATETIME_MODE"))) {
    StartSyncTimeLocked();
  } else {
    PublishLocked();
  }
}

void EnsureMode() {
  if (clock_mode.load(std::memory_order_acquire) != detail::kModeUnset) return;
  std::lock_guard lock(mode_mu);
  ChooseModeLocked();
}

}  // namespace

int64_t detail::SlowSystemNow() noexcept {
  int mode = clock_mode.load(std::memory_order_acquire);
  if (mode == kModeUnset) {
    EnsureMode();
    mode = clock_mode.load(std::memory_order_acquire);
  }
  if (mode == kModeInjected) {
    if (const auto s = InstalledSource()) return s->NowMillis();
    mode = base_mode.load(std::memory_order_relaxed);
  }
  if (mode == kModeCached) return sync_time_millis.load(std::memory_order_relaxed);
  return ReadSystemClock();
}

int64_t SetServerTime(int64_t serverTime, double syncfactor) noexcept {
  int64_t now = SystemNow();
  int64_t diff = detail::WrapSub(serverTime, now);
  const int64_t before = detail::delta.exchange(diff, std::memory_order_relaxed);
  if (diff != 0) {
    diff = detail::SaturatingTruncate(static_cast<double>(diff) * syncfactor);
    detail::delta.store(diff, std::memory_order_relaxed);
  }
  // Threads sleeping to a time of the corrected clock compute it again after a step; the few
  // milliseconds every time sync moves it are not worth a wake.
  const int64_t step = detail::WrapSub(diff, before);
  if (step >= kCorrectionStepMillis || step <= -kCorrectionStepMillis) {
    try {
      korvex::baselib::util::sync::LoopThread::WakeAll();
    } catch (...) {
      // A thread not woken finds the new time at the end of its sleep.
    }
  }
  return diff;
}

bool IsSyncTime() noexcept {
  EnsureMode();
  return base_mode.load(std::memory_order_relaxed) == detail::kModeCached;
}

void StartSyncTime() {
  std::lock_guard lock(mode_mu);
  mode_chosen = true;
  StartSyncTimeLocked();
}

void SleepMillis(int64_t ms) {
  if (ms <= 0) return;
  if (clock_mode.load(std::memory_order_acquire) == detail::kModeInjected) {
    if (const auto s = InstalledSource()) {
      s->SleepMillis(ms);
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SleepUntil(korvex::baselib::util::sync::LoopThread& t, int64_t until, uint64_t seen) {
  if (clock_mode.load(std::memory_order_acquire) == detail::kModeInjected) {
    if (const auto s = InstalledSource()) {
      if (s->NowMillis() < until) {
        s->SleepUntil(until, [&] { return t.Stopping() || t.Wakes() != seen; });
      }
      return !t.Stopping();
    }
  }
  // Far enough for any wait, near enough that the nanoseconds of the system clock hold it.
  constexpr int64_t kLatest = 4'000'000'000'000;  // the year 2096
  return t.WaitUntilWoken(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(std::min(until, kLatest))),
      seen);
}

bool TimeSourceInstalled() noexcept {
  return clock_mode.load(std::memory_order_acquire) == detail::kModeInjected;
}

std::shared_ptr<TimeSource> SetTimeSource(std::shared_ptr<TimeSource> s) {
  std::lock_guard lock(mode_mu);
  ChooseModeLocked();
  {
    std::lock_guard source_lock(source_mu);
    source.swap(s);
  }
  PublishLocked();
  return s;
}

}  // namespace korvex::baselib::util::dateutil
