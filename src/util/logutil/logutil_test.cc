/*
 * Tests how the log home is chosen and that the package guard turns exceptions into a false
 * return. Both tests work on real environment variables of the process and unset them at the end.
 * The guard test reaches the process's logger, which outlives the test.
 */
#include "util/logutil/logutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "baselib/util/envutil/envutil.h"
#include "test/support/TempDir.h"

namespace korvex::util::logutil {
namespace {

namespace envutil = korvex::baselib::util::envutil;

// Keeps an unset variable (nullptr) apart from one set to an empty text, so the cases can cover
// both.
void SetOrUnset(const char* name, const char* value) {
  if (value == nullptr) {
    envutil::Unset(name);
  } else {
    envutil::Set(name, value);
  }
}

TEST(LogutilTest, LogHomeFromTheEnvironment) {
  struct Case {
    const char* home;
    const char* app_type;
    const char* dotnet_home;
    const char* want;
  };
  // " 7" is not a whole number and "3" is not a listed type, so both keep /h; type 22 with an
  // empty dotnet home falls back to /h too.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "."}, {"", nullptr, "/d", "."}, {"/h", nullptr, "/d", "/h"},
      {"/h", "7", "/d", "/d"},          {"/h", "22", "/d", "/d"}, {"/h", "22", "", "/h"},
      {"/h", "3", "/d", "/h"},          {"/h", " 7", "/d", "/h"},
  };
  for (const Case& c : cases) {
    // app_type may be nullptr, which must not be appended to a std::string.
    SCOPED_TRACE(std::string(c.want) + " " + (c.app_type ? c.app_type : "-"));
    SetOrUnset("KORVEX_HOME", c.home);
    SetOrUnset("KORVEX_APP_TYPE", c.app_type);
    SetOrUnset("KORVEX_DOTNET_HOME", c.dotnet_home);
    EXPECT_EQ(GetLogHome(), c.want);
  }
  SetOrUnset("KORVEX_HOME", nullptr);
  SetOrUnset("KORVEX_APP_TYPE", nullptr);
  SetOrUnset("KORVEX_DOTNET_HOME", nullptr);
}

TEST(LogutilTest, PackageGuardCatchesEverythingAndLogsToTheProcessLog) {
  // Outlives the process's logger thread for as long as the test binary runs.
  static korvex::test::support::TempDir home;
  // Set ahead of the first failing Guard, whose report is what reaches the logger.
  envutil::Set("KORVEX_HOME", home.Path().string());
  EXPECT_TRUE(Guard("KXP0", " Recover", [] {}));
  EXPECT_FALSE(Guard("KXP1", " Recover", [] { throw std::runtime_error("package guard"); }));
  // An int is no std::exception, so this passes only because Guard catches with an ellipsis.
  EXPECT_FALSE(Guard(
      "KXP2", " Recover", [] { throw 1; }, GuardStack::kWith));
  envutil::Unset("KORVEX_HOME");
}

}  // namespace
}  // namespace korvex::util::logutil
