#include "agent/config/Properties.h"

#include <gtest/gtest.h>

#include "baselib/util/envutil/envutil.h"
#include "error/Error.h"

namespace korvex::agent::config {
namespace {

TEST(PropertiesTest, Format) {
  auto p = Properties::Parse(
      "# comment = not a key\n"
      "  ! also a comment\n"
      "\n"
      "a=1\n"
      "b : 2\n"
      "c 3\n"
      "d=first \\\n"
      "    second\n"
      "e=tab\\there\\nline\n"
      "f=\\u00e9\\\\x\n"
      "key\\ with\\=odd=v\n"
      "g=ends with two \\\\\\\\\n"
      "h=\n"
      "a=later wins\r\n"
      "last=no line end");
  EXPECT_EQ(p.Get("a"), "later wins");
  EXPECT_EQ(p.Get("b"), "2");
  EXPECT_EQ(p.Get("c"), "3");
  EXPECT_EQ(p.Get("d"), "first second");
  EXPECT_EQ(p.Get("e"), "tab\there\nline");
  EXPECT_EQ(p.Get("f"), "\xC3\xA9\\x");
  EXPECT_EQ(p.Get("key with=odd"), "v");
  EXPECT_EQ(p.Get("g"), "ends with two \\\\");
  EXPECT_EQ(p.Get("h"), "");
  EXPECT_EQ(p.Get("last"), "no line end");
  EXPECT_FALSE(p.Contains("#"));
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "key with=odd", "g",
                                                "h", "last"}));
}

TEST(PropertiesTest, References) {
  baselib::util::envutil::Set("KX_PROP_ENV", "${a}");
  auto p = Properties::Parse("a=x\nb=${a}${a}\nc=<${b}>\nd=${KX_PROP_ENV}\ne=${KX_PROP_NONE}.\n");
  EXPECT_EQ(p.Get("c"), "<xx>");
  EXPECT_EQ(p.GetRaw("c"), "<${b}>");
  EXPECT_EQ(p.Get("d"), "${a}");  // environment values are taken literally
  EXPECT_EQ(p.Get("e"), ".");
  baselib::util::envutil::Unset("KX_PROP_ENV");
}

TEST(PropertiesTest, BadFilesFailWhole) {
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";
  deep += "k70=end\n";
  for (const char* text : {"a=${b}\nb=${a}\n", "a=${a}\n", "a=${b\n", "a=\\u00zz\n", "a=\\u12"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Properties::Parse(text), Error);
  }
  EXPECT_THROW(Properties::Parse(deep), Error);
  // The same chain within 64 levels loads.
  std::string shallow;
  for (int i = 0; i < 60; ++i) shallow += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";
  shallow += "k60=end\n";
  EXPECT_EQ(Properties::Parse(shallow).Get("k0"), "end");
}

TEST(PropertiesTest, LinesKeepRawText) {
  auto lines = ParsePropertiesLines("# c\na = 1 \\\n  2\r\nb:3");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].entry);
  EXPECT_EQ(lines[0].raw, "# c\n");
  EXPECT_TRUE(lines[1].entry);
  EXPECT_EQ(lines[1].raw, "a = 1 \\\n  2\r\n");
  EXPECT_EQ(lines[1].value, "1 2");
  EXPECT_EQ(lines[2].rawKey, "b");
  EXPECT_EQ(lines[2].value, "3");
}

}  // namespace
}  // namespace korvex::agent::config
