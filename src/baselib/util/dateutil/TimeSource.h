#pragma once

#include <cstdint>
#include <functional>

namespace korvex::baselib::util::dateutil {

/// A replacement for the system clock behind SystemNow() and SleepMillis(), installed with
/// SetTimeSource(). Tests drive time through it (see FakeClock); the agent itself never installs
/// one.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  /// Epoch milliseconds.
  virtual int64_t NowMillis() noexcept = 0;
  /// Called with ms > 0 only.
  virtual void SleepMillis(int64_t ms) = 0;
  /// Blocks until NowMillis() reaches `until` or interrupted() holds. Nothing tells the source of
  /// an interruption, so it looks at interrupted() often.
  virtual void SleepUntil(int64_t until, const std::function<bool()>& interrupted) = 0;
};

}  // namespace korvex::baselib::util::dateutil
