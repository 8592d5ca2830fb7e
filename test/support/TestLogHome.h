#pragma once

// Test-only.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "baselib/util/envutil/envutil.h"
#include "test/support/TempDir.h"
#include "util/logutil/logutil.h"

namespace korvex::test::support {

// The agent log writes below one home for the whole test program, which outlives every test's
// own files. Its thread opens the file asynchronously; waiting for it keeps that from happening
// after the home is gone at exit.
inline void UseProgramLogHome() {
  static const bool ready = [] {
    static TempDir log_home;
    korvex::baselib::util::envutil::Set("KORVEX_HOME", log_home.Path().string());
    (void)korvex::util::logutil::GetLogger();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(log_home.Path() / "logs") ||
           std::filesystem::is_empty(log_home.Path() / "logs")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }();
  ASSERT_TRUE(ready);
}

}  // namespace korvex::test::support
