/*
 * Checks coloured and plain output of Red and Green.
 */
#include "baselib/util/ansi/ansi.h"

#include <gtest/gtest.h>

namespace korvex::baselib::util::ansi {
namespace {

TEST(AnsiTest, WrapsWhileEnabledAndPassesThroughWhenOff) {
  ASSERT_TRUE(Enabled());
  EXPECT_EQ(Red("x"), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(Green(""), "\x1b[32m\x1b[0m");
  SetEnabled(false);
  EXPECT_EQ(Red("x"), "x");
  // The switch is process-wide, so later tests need it on again.
  SetEnabled(true);
}

}  // namespace
}  // namespace korvex::baselib::util::ansi
