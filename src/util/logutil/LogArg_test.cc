/*
 * Pins the exact text that Sprint and Sprintf produce for log lines. Each test fills a table whose
 * entries pair a call's result with the expected string, then a loop compares the pairs under a
 * trace that identifies the failing entry. The first test covers joining, the second the default
 * form of floating-point values, and the third the verbs, flags and error markers of Sprintf. The
 * tests share no state, so they can run in any order.
 */
#include "util/logutil/LogArg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace korvex::util::logutil {
namespace {

// Its text comes from ToString, yet it joins like a number: followed by 1 it gives "named 1", with
// a blank.
struct Named {
  std::string ToString() const { return "named"; }
};

// Has no ToString, so the underlying value is what must print. The value 3 differs from the
// enumerator's position, 0, so printing the position would fail.
enum class Color : int { kRed = 3 };

// A text on either side suppresses the blank: 1, "a", 2 gives "1a2", while 1, 2 gives "1 2". A
// char counts as text but int8_t and uint8_t count as numbers, and a null const char* is an empty
// text, so no blank precedes the 1 after it.
TEST(LogArgTest, JoinPutsBlankOnlyBetweenTwoNonTexts) {
  const std::runtime_error err("boom");
  const std::error_code ec = std::make_error_code(std::errc::permission_denied);
  const std::string s = "str";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The calls run while the table is being built, so a throwing one ends the test before the loop
  // can name its case.
  const Case cases[] = {
      {"nothing", Sprint(), ""},
      {"text then error", Sprint("Error:", err), "Error:boom"},
      {"two numbers", Sprint(1, 2), "1 2"},
      {"text between numbers", Sprint(1, "a", 2), "1a2"},
      {"numbers around text", Sprint("a", 1, "b"), "a1b"},
      {"two texts", Sprint(s, std::string_view("v")), "strv"},
      {"bool and number", Sprint(true, -7), "true -7"},
      {"char counts as text", Sprint('c', 1, 'd'), "c1d"},
      {"two errors", Sprint(err, ec), "boom Permission denied"},
      {"system error code", Sprint(std::error_code(ENOENT, std::system_category())),
       "No such file or directory"},
      {"error code of another category",
       Sprint(std::make_error_code(std::future_errc::broken_promise)),
       std::make_error_code(std::future_errc::broken_promise).message()},
      {"float and unsigned", Sprint(1.5, uint64_t{18446744073709551615u}),
       "1.5 18446744073709551615"},
      {"leading blank kept", Sprint(" Recover", err), " Recoverboom"},
      {"null text pointer", Sprint(static_cast<const char*>(nullptr), 1), "1"},
      {"object with ToString", Sprint(Named{}, 1), "named 1"},
      {"enum as number", Sprint(Color::kRed, 4), "3 4"},
      {"range", Sprint(std::vector<int>{1, 2, 3}, "x"), "[1 2 3]x"},
      {"int8 is a number", Sprint(int8_t{5}, uint8_t{6}), "5 6"},
      {"nullptr", Sprint(nullptr, 1), "<nil> 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The values sit on both sides of the switch to exponent form: 123456 stays plain and 1e6 does
// not; 0.0001 stays plain and 0.00001 becomes "1e-05".
TEST(LogArgTest, DefaultFormOfFloatsIsGoShortest) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // Sprint and "%v" must agree on each value, so a change to one path alone fails here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Sprint(c.v), c.want);
    EXPECT_EQ(Sprintf("%v", c.v), c.want);
  }
}

TEST(LogArgTest, FormatVerbs) {
  const std::runtime_error err("broken pipe");
  // Gives the pointer case a real address. The address varies between runs, so only its "0x" start
  // is compared.
  int local = 0;
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // A mismatch between format and arguments must show up in the text instead of throwing. Width
  // includes the sign, so "%05d" of -42 is "-0042", and the exact tie 2.5 rounds to the even 2
  // under "%.0f".
  const Case cases[] = {
      {"s d v", Sprintf("a=%s b=%d c=%v", "x", 42, true), "a=x b=42 c=true"},
      {"w", Sprintf("command failed: %w", err), "command failed: broken pipe"},
      {"v of text and error", Sprintf("%v|%v", std::string("t"), err), "t|broken pipe"},
      {"d negative and extremes",
       Sprintf("%d %d %d", -5, std::numeric_limits<int64_t>::min(),
               std::numeric_limits<uint64_t>::max()),
       "-5 -9223372036854775808 18446744073709551615"},
      {"f", Sprintf("%f", 1.5), "1.500000"},
      {"precision", Sprintf("%.2f %.0f %.0f %.2f", 0.999, 0.25, 2.5, 3.14159), "1.00 0 2 3.14"},
      {"zero pad", Sprintf("%d%02d%02d", 2024, 2, 9), "20240209"},
      {"zero pad negative", Sprintf("%05d", -42), "-0042"},
      {"width", Sprintf("[%5s][%-5s][%5d][%-4d]", "ab", "ab", 7, 7), "[   ab][ab   ][    7][7   ]"},
      {"plus and space", Sprintf("%+d % d", 3, 3), "+3  3"},
      {"hex", Sprintf("%x %X %#x %x", 255, 255, 255, "AZ"), "ff FF 0xff 415a"},
      {"octal binary", Sprintf("%o %b", 8, 5), "10 101"},
      {"text precision", Sprintf("%.3s", "abcdef"), "abc"},
      {"quote", Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {"char", Sprintf("%c%c %d", 'k', 0x263A, 'A'), "k\u263A 65"},
      {"t", Sprintf("%t", false), "false"},
      {"e and g", Sprintf("%e %g %.3g", 1234.5, 1e6, 3.14159), "1.234500e+03 1e+06 3.14"},
      {"percent", Sprintf("100%% of %d", 5), "100% of 5"},
      {"pointer", Sprintf("%p", static_cast<const void*>(nullptr)), "<nil>"},
      {"pointer set", Sprintf("%v", &local).substr(0, 2), "0x"},
      {"missing", Sprintf("%s and %d", "a"), "a and %!d(MISSING)"},
      {"extra", Sprintf("x", 1, "y"), "x%!(EXTRA 1, y)"},
      {"bad verb", Sprintf("%d|%f|%t", "txt", 3, 1), "%!d(txt)|%!f(3)|%!t(1)"},
      {"no verb", Sprintf("50%"), "50%!(NOVERB)"},
      {"huge width is capped", std::to_string(Sprintf("%999999999d", 1).size()), "1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace korvex::util::logutil
