#include "baselib/util/urlutil/urlutil.h"

#include <gtest/gtest.h>

namespace korvex::baselib::util::urlutil {
namespace {

// Texts with nothing to decode are returned as they are; the others go through the decoder,
// which also catches a malformed escape.
TEST(UnescapeTest, Table) {
  struct Case {
    std::string_view text;
    bool plus_as_space;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"/api/orders", false, "/api/orders"},
      {"/a+b", false, "/a+b"},
      {"x=a+b", true, "x=a b"},
      {"+", true, " "},
      {"/a%20b%2F", false, "/a b/"},
      {"%41+%42", true, "A B"},
      {"/a%4", false, std::nullopt},
      {"q=%zz", true, std::nullopt},
      {"%", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.plus_as_space ? " (query)" : " (path)"));
    EXPECT_EQ(Unescape(c.text, c.plus_as_space), c.want);
  }
}

// One output text reused from call to call, as a URL's fields are: nothing of a longer text
// before stays behind a shorter one.
TEST(UnescapeTest, IntoAReusedTextLeavesNothingOfTheOneBefore) {
  struct Case {
    std::string_view text;
    bool plus_as_space;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/a%20b/cccccccccccccccccccccccccccccccc", false, "/a b/cccccccccccccccccccccccccccccccc"},
      {"", false, ""},
      {"%41+", true, "A "},
      {"q=%zz", true, std::nullopt},
      {"/b", false, "/b"},
      {"%42", false, "B"},
  };
  std::string out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const bool ok = UnescapeInto(c.text, c.plus_as_space, out);
    EXPECT_EQ(ok, c.want.has_value());
    if (ok) {
      EXPECT_EQ(out, *c.want);
    }
  }
}

}  // namespace
}  // namespace korvex::baselib::util::urlutil
