#pragma once

// Test-only.

#include <gtest/gtest.h>

#include <string>

#include "test/support/TestLogHome.h"
#include "util/logutil/logutil.h"

namespace korvex::test::support {

// The agent log's lines written while it lives, from any thread, taken from standard output,
// without the per-code cool-down. A configuration filled meanwhile sets the log's options from
// its own keys (log_stdout_enabled, _log_interval) before it logs anything.
class LogCapture {
 public:
  LogCapture() {
    UseProgramLogHome();
    korvex::util::logutil::SetLogInterval(0);
    korvex::util::logutil::SetLogStdoutEnabled(true);
    testing::internal::CaptureStdout();
  }
  // A test that ends early ends the capture too, so that what it reports is seen.
  ~LogCapture() {
    if (!taken_) (void)testing::internal::GetCapturedStdout();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture: call once.
  std::string Text() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

}  // namespace korvex::test::support
