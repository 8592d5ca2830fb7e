/*
 * Checks how ParamText cuts a template and fills it again. The table feeds each template through a
 * map and through a null map, so one row shows both the filled form and the form with its
 * references written back. The other tests look at single tokens and at unusual braces.
 */
#include "baselib/util/paramtext/ParamText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvex::baselib::util::paramtext {
namespace {

using testing::ElementsAre;

TEST(ParamTextTest, KeysAndTokens) {
  ParamText t = NewParamTextBrace("app-{host}-{ env.ZONE }", "{", "}");
  EXPECT_THAT(t.GetKeys(), ElementsAre("host", "env.ZONE"));
  ASSERT_EQ(t.Tokens().size(), 4u);
  EXPECT_FALSE(t.Tokens()[0].IsRef);
  EXPECT_EQ(t.Tokens()[0].Text, "app-");
  EXPECT_TRUE(t.Tokens()[1].IsRef);
  EXPECT_EQ(t.Tokens()[1].Text, "host");
  EXPECT_EQ(t.Tokens()[2].Text, "-");
  EXPECT_TRUE(t.Tokens()[3].IsRef);
  EXPECT_EQ(t.ToStringStr("x"), "app-x-x");
  EXPECT_EQ(t.GetOriginal(), "app-{host}-{ env.ZONE }");
}

TEST(ParamTextTest, RewriteTable) {
  const std::map<std::string, std::string> values = {{"a", "1"}, {"host", "h"}, {"", "E"}};
  struct Case {
    std::string text;
    std::vector<std::string> keys;
    std::string with_map, with_null;
  };
  // In "{a{b}c}" the first end brace closes the reference, so the key is "a{b" and "c}" is
  // literal; the map lacks that key. An empty key is an ordinary one: "{}" takes the value "E".
  const Case cases[] = {
      {"abc{def", {}, "abc{def", "abc{def"},
      {"{a{b}c}", {"a{b"}, "{a{b}c}", "{a{b}c}"},
      {"{}x", {""}, "Ex", "{}x"},
      {"{ a }-{host}-{a}", {"a", "host", "a"}, "1-h-1", "{a}-{host}-{a}"},
      {"{missing}", {"missing"}, "{missing}", "{missing}"},
      {"", {}, "", ""},
      {"plain", {}, "plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParamText t = NewParamTextBrace(c.text, "{", "}");
    EXPECT_EQ(t.GetKeys(), c.keys);
    EXPECT_EQ(t.ToStringMap(values), c.with_map);
    EXPECT_EQ(t.ToStringMap(nullptr), c.with_null);
  }
}

TEST(ParamTextTest, MultiByteAndOddBraces) {
  // "$b" is literal because a lone "$" is not the start brace, and "${y" is never closed.
  ParamText t = NewParamTextBrace("a${x}$b${y", "${", "}");
  EXPECT_THAT(t.GetKeys(), ElementsAre("x"));
  EXPECT_EQ(t.ToStringStr("V"), "aV$b${y");
  // Both braces empty would never advance; the template stays one literal.
  ParamText none = NewParamTextBrace("abc", "", "");
  EXPECT_TRUE(none.GetKeys().empty());
  EXPECT_EQ(none.ToStringStr("V"), "abc");
}

}  // namespace
}  // namespace korvex::baselib::util::paramtext
