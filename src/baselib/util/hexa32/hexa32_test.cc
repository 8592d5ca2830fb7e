#include "baselib/util/hexa32/hexa32.h"

#include <gtest/gtest.h>

namespace korvex::baselib::util::hexa32 {
namespace {

TEST(Hexa32Test, TextFormsAndRoundTrip) {
  struct Case {
    int64_t num;
    std::string text;
  } cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "xa"},
      {31, "xv"},
      {32, "x10"},
      {-1, "z1"},
      {-10, "za"},
      {INT64_MAX, "x7vvvvvvvvvvvv"},
      {INT64_MIN, "z8000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToString32(c.num), c.text);
    EXPECT_EQ(ToLong32(c.text), c.num);
  }
}

TEST(Hexa32Test, ReadsOtherTexts) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"12", 12},
      {"-12", -12},
      {"xA", 10},
      {"XA", 0},  // upper-case prefix is no prefix: read as decimal, fails
      {"x", 0},
      {"z", 0},
      {"hello", 0},
      {"x8000000000000", 0},    // above INT64_MAX
      {"xz", 35},               // digits beyond v are taken as they stand
      {"x1!", 32},              // unknown characters count as digit 0
      {"zvvvvvvvvvvvvvvv", 0},  // overflowing magnitude
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToLong32(c.text), c.want);
  }
}

}  // namespace
}  // namespace korvex::baselib::util::hexa32
