/*
 * Runs tables of texts through ParamKV and ToPair and compares what comes back. Each rewriting row
 * sets one key, often one the text lacks, so that the row shows what plain rebuilding does to the
 * text. The remaining tests cover masking with two separators, the lookups and the empty
 * separator.
 */
#include "baselib/util/paramtext/ParamKV.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baselib/util/paramtext/paramtext.h"

namespace korvex::baselib::util::paramtext {
namespace {

TEST(ParamKVTest, RewriteTable) {
  struct Case {
    std::string text, separate, pipe, key, value, want;
  };
  // The last row splits "k=v" into "k", "=" and "v"; none of these has a key, so replacing "k"
  // changes nothing.
  const Case cases[] = {
      {"user=app password=secret host=db", " ", "=", "password", "#",
       "user=app password=# host=db"},
      // An empty token between two blanks is written back.
      {"a=1  b=2", " ", "=", "x", "y", "a=1  b=2"},
      {"a = 1", ";", "=", "x", "y", "a=1"},
      // Keys match exactly: "PASSWORD" keeps its value.
      {"PASSWORD=s", " ", "=", "password", "#", "PASSWORD=s"},
      {"a=1 a=2", " ", "=", "x", "y", "a=2 a=2"},
      {"a=1 a=2", " ", "=", "a", "9", "a=9 a=9"},
      // The pipe is found regardless of case and written as configured.
      {"x and y", ";", "AND", "x", "z", "xANDz"},
      {"=v plain", " ", "=", "x", "y", "=v plain"},
      {"", " ", "=", "x", "y", ""},
      {"Server=s;Password=p;", ";", "=", "Password", "#", "Server=s;Password=#;"},
      {"k=v", "", "=", "k", "x", "k=v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " | " + c.separate + " | " + c.pipe);
    ParamKV kv = NewParamKVSeperate(c.text, c.separate, c.pipe);
    EXPECT_EQ(kv.ToStringStr(c.key, c.value), c.want);
    // Replacing a value leaves the original text alone.
    EXPECT_EQ(kv.GetOriginal(), c.text);
  }
}

// In the first text the blank pass replaces "a;b=c" whole, and the ";" pass then sees a single
// token with the key "user". In the second text the blank pass sees a single token with the key
// "server", and the ";" pass does the masking.
TEST(ParamKVTest, PasswordMaskedInTwoPasses) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"user=app password=a;b=c host=db", "user=app password=# host=db"},
      {"server=s;password=p;user=u", "server=s;password=#;user=u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string once = NewParamKVSeperate(c.text, " ", "=").ToStringStr("password", "#");
    EXPECT_EQ(NewParamKVSeperate(once, ";", "=").ToStringStr("password", "#"), c.want);
  }
}

TEST(ParamKVTest, Lookups) {
  ParamKV kv = NewParamKVSeperate("a=1 b = 2 c", " ", "=");
  EXPECT_TRUE(kv.ExistsKey("a"));
  EXPECT_FALSE(kv.ExistsKey("c"));
  EXPECT_EQ(kv.GetValue("a"), "1");
  EXPECT_EQ(kv.GetValue("zz"), "");
  EXPECT_THAT(kv.GetKeys(), testing::UnorderedElementsAre("a"));
  // "b", "=" and "2" are separate tokens: "=" has an empty key, "b" and "2" no pipe.
  EXPECT_EQ(kv.ToStringMap({{"a", "x"}, {"q", "y"}}), "a=x b = 2 c");
  EXPECT_FALSE(kv.ExistsKey("q"));
  EXPECT_EQ(kv.GetValue("a"), "x");
}

// An empty text yields no tokens here, whereas with a separator it yields one empty token.
TEST(ParamKVTest, EmptySeparatorMakesEveryByteAToken) {
  EXPECT_EQ(NewParamKVSeperate("", "", "=").ToString(), "");
  EXPECT_EQ(NewParamKVSeperate("abc", "", "=").ToString(), "abc");
}

// The first separator alone splits, so "a=b=c" gives "a" and "b=c"; an empty separator sits at 0
// and leaves the key empty.
TEST(ToPairTest, SplitTable) {
  struct Case {
    std::string s, sep, key, value;
  };
  const Case cases[] = {
      {"Key => Value", "=>", "Key", "Value"},
      {"no separator", "=>", "", ""},
      {"x AnD y", "and", "x", "y"},
      {"  v  ", "", "", "v"},
      {"a=b=c", "=", "a", "b=c"},
      // Unicode lower-casing: the separator matches "Ä" and "ä" alike, positions stay in the text.
      {"key\xC3\x84Xvalue", "\xC3\xA4x", "key", "value"},
      {"\xC3\xA9t\xC3\xA9 = summer", "=", "\xC3\xA9t\xC3\xA9", "summer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " | " + c.sep);
    auto [key, value] = ToPair(c.s, c.sep);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
}  // namespace korvex::baselib::util::paramtext
