/*
 * Runs CInt over a table of stored types, covering the cut to 32 bits and the inputs that give 0.
 */
#include "baselib/util/castutil/castutil.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::baselib::util::castutil {
namespace {

// any_cast matches the exact stored type, so an int32_t 42 gives 0 although it would fit, and
// nullptr, stored as nullptr_t, is not taken for a const char*.
TEST(CastutilTest, CInt) {
  struct Case {
    const char* name;
    std::any val;
    int32_t want;
  } cases[] = {
      {"null", std::any(), 0},
      {"nullptr", std::any(nullptr), 0},
      {"text 42", std::string("42"), 42},
      {"text 2^32+1", std::string("4294967297"), 1},
      {"text -1", std::string_view("-1"), -1},
      {"c text", static_cast<const char*>("7"), 7},
      {"text not a number", std::string("8080/tcp"), 0},
      {"int64 2^32+5", int64_t{(int64_t{1} << 32) + 5}, 5},
      {"int64 2^31", int64_t{1} << 31, INT32_MIN},
      {"int32", int32_t{42}, 0},
      {"double", 42.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CInt(c.val), c.want);
  }
}

}  // namespace
}  // namespace korvex::baselib::util::castutil
