/*
 * Makes 200 UUIDs and checks the form of each one and that no two are equal.
 */
#include "baselib/util/uuidutil/uuidutil.h"

#include <gtest/gtest.h>

#include <set>

namespace korvex::baselib::util::uuidutil {
namespace {

TEST(UuidTest, VersionFourTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = Generate();
    SCOPED_TRACE(u);
    ASSERT_EQ(u.size(), 36u);
    for (size_t p = 0; p < u.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(u[p], '-');
      } else {
        EXPECT_TRUE((u[p] >= '0' && u[p] <= '9') || (u[p] >= 'a' && u[p] <= 'f'));
      }
    }
    // Character 14 is the high digit of byte 6, and 19 that of byte 8, whose top bits 10 leave
    // only 8 to b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace korvex::baselib::util::uuidutil
