#pragma once

// Test-only.

#include <gtest/gtest.h>

#include <filesystem>

#include "baselib/util/envutil/envutil.h"
#include "test/support/TempDir.h"
#include "util/logutil/logutil.h"

namespace korvex::test::support {

// The agent log writes below one home for the whole test program, which outlives every test's
// own files (call this before a fixture sets a home of its own). Its thread opens the file
// asynchronously and looks again only every 10 s, and a logger a test before this one made has its
// file open below another home already: the file is opened here by passes of the test's own, and
// a change of the rotation switch between them makes the logger open it anew, below this home.
inline void UseProgramLogHome() {
  static const bool ready = [] {
    static TempDir log_home;
    korvex::baselib::util::envutil::Set("KORVEX_HOME", log_home.Path().string());
    auto& logger = korvex::util::logutil::GetLogger();
    logger.SetLogRotationEnabled(false);
    logger.Process();
    logger.SetLogRotationEnabled(true);
    logger.Process();
    return std::filesystem::exists(log_home.Path() / "logs") &&
           !std::filesystem::is_empty(log_home.Path() / "logs");
  }();
  ASSERT_TRUE(ready);
}

}  // namespace korvex::test::support
