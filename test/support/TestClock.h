#pragma once

// Test-only: one fake clock for the whole test program, which its tests set to the time they
// start from.

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "baselib/util/dateutil/dateutil.h"
#include "test/support/FakeClock.h"

namespace korvex::test::support {

/// The program's fake clock, set to `start`, with no server-time correction.
inline FakeClock& TestClock(int64_t start) {
  namespace dateutil = korvex::baselib::util::dateutil;
  static auto* clock = new FakeClock(start);
  clock->Set(start);
  (void)dateutil::SetServerTime(start, 1.0);
  return *clock;
}

/// Moves the clock on in small steps until done (a thread waiting on the clock gets to run),
/// within a real deadline; done's last answer.
inline bool PumpUntil(FakeClock& clock, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    clock.Advance(50);
    std::this_thread::yield();
  }
  return done();
}

}  // namespace korvex::test::support
