/*
 * Checks that the debug switch decides whether a line reaches the log file, using a temporary
 * path.
 */
#include "baselib/util/panicutil/panicutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test/support/TempDir.h"

namespace korvex::baselib::util::panicutil {
namespace {

TEST(DebugTest, WritesOnlyWhileSwitchedOn) {
  korvex::test::support::TempDir dir;
  auto path = dir.Path() / "logs" / "debug.log";
  SetDebugLogPath(path.string());

  IsDebug = false;
  Debug("ignored", 1);
  EXPECT_FALSE(std::filesystem::exists(path));

  IsDebug = true;
  Debug("disk", 42, 2.5, true);
  // No values give empty brackets, the second line the pattern expects.
  Debug();
  // Switch and path are process-wide, so both return to their defaults before the directory goes.
  IsDebug = false;
  SetDebugLogPath(DEFAULT_DEBUG_LOG_PATH);

  std::string text = dir.Read("logs/debug.log");
  EXPECT_THAT(text, testing::MatchesRegex(
                        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[DEBUG\\]  "
                        "\\[disk 42 2.5 true\\]\n"
                        "[0-9/]{10} [0-9:]{8} \\[DEBUG\\]  \\[\\]\n"));
}

}  // namespace
}  // namespace korvex::baselib::util::panicutil
