/*
 * Checks Trim against a table of inputs and wanted results, and TrimCut once with a length limit.
 */
#include "agent/trace/internal.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvex::agent::trace::internal {
namespace {

TEST(TraceInternalTest, TrimTakesOnlyTheFourBlanksAtEachEnd) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"GET", "GET"},
      {" \tGET\r\n", "GET"},
      {"a b", "a b"},
      {" a \t b ", "a \t b"},
      // Vertical tab, form feed and NUL are not blanks here.
      {"\vGET\f", "\vGET\f"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Trim(c.in), c.want);
  }
  // The blanks go before the cut: cutting the raw text to 3 bytes first would leave only "a" after
  // the trim.
  EXPECT_EQ(TrimCut("  abcdef ", 3), "abc");
}

}  // namespace
}  // namespace korvex::agent::trace::internal
