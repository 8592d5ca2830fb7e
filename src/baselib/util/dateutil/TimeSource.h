#pragma once

#include <cstdint>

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
};

}  // namespace korvex::baselib::util::dateutil
