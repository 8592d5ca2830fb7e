#pragma once

// Test-only: one fake clock for the whole test program. The agent log's thread reads the clock
// at any moment and never ends, so the clock it reads must never be destroyed; tests set it.

#include <cstdint>

#include "baselib/util/dateutil/FakeClock.h"
#include "baselib/util/dateutil/dateutil.h"

namespace korvex::agent::data {

/// The program's fake clock, set to `start`, with no server-time correction.
inline korvex::baselib::util::dateutil::FakeClock& TestClock(int64_t start) {
  namespace dateutil = korvex::baselib::util::dateutil;
  static auto* clock = new dateutil::FakeClock(start);
  clock->Set(start);
  (void)dateutil::SetServerTime(start, 1.0);
  return *clock;
}

}  // namespace korvex::agent::data
