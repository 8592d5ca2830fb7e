/*
 * Checks how Properties turns the text of a properties file into keys and expanded values. The
 * tests feed literal text to Parse and read the result back through its accessors. Two kinds of
 * failure are kept apart: a malformed escape makes Parse throw, while a reference that cannot be
 * expanded drops its key and lists it in Problems. ParsePropertiesLines is checked separately for
 * the raw text it keeps beside each parsed line.
 */
#include "agent/config/Properties.h"

#include <gtest/gtest.h>

#include <chrono>

#include "baselib/util/envutil/envutil.h"
#include "error/Error.h"

namespace korvex::agent::config {
namespace {

// The four backslashes that end the line of g are two escaped ones, so that line does not
// continue; if it did, the line h= would be swallowed by g.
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
  // A repeated key keeps its first place in the order but takes the last value, so a is listed
  // once, at the front.
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "key with=odd", "g",
                                                "h", "last"}));
}

TEST(PropertiesTest, References) {
  baselib::util::envutil::Set("KX_PROP_ENV", "${a}");
  // b expands to xx and c uses that result, so expansion is nested. KX_PROP_NONE is not set here
  // and expands to nothing, which leaves the dot in e.
  auto p = Properties::Parse("a=x\nb=${a}${a}\nc=<${b}>\nd=${KX_PROP_ENV}\ne=${KX_PROP_NONE}.\n");
  EXPECT_EQ(p.Get("c"), "<xx>");
  EXPECT_EQ(p.GetRaw("c"), "<${b}>");
  EXPECT_EQ(p.Get("d"), "${a}");  // environment values are taken literally
  EXPECT_EQ(p.Get("e"), ".");
  baselib::util::envutil::Unset("KX_PROP_ENV");
}

TEST(PropertiesTest, MalformedEscapesFailTheLoad) {
  for (const char* text : {"a=\\u00zz\n", "a=\\u12"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Properties::Parse(text), Error);
  }
}

// A value whose references do not expand leaves only its own key (and the keys that refer to
// it) out; the rest of the file loads, quickly, whatever the references ask for.
TEST(PropertiesTest, BadReferencesLeaveOnlyTheirKeysOut) {
  // Builds n + 1 keys in a row: chain(2, "end") gives k0=${k1}, k1=${k2} and k2=end.
  auto chain = [](int n, const std::string& end) {
    std::string t;
    for (int i = 0; i < n; ++i)
      t += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";
    return t + "k" + std::to_string(n) + "=" + end + "\n";
  };
  // zzN = ${zzN-1}${zzN-1}: 2^48 bytes if nothing bounded it.
  std::string doubling = "zz0=ab\n";
  for (int i = 1; i < 48; ++i) {
    doubling += "zz" + std::to_string(i) + "=${zz" + std::to_string(i - 1) + "}${zz" +
                std::to_string(i - 1) + "}\n";
  }
  // 20 keys of 60 KiB each: every value within bounds, the file's sum beyond 1 MiB.
  std::string wide = "big=" + std::string(60 * 1024, 'x') + "\n";
  for (int i = 0; i < 20; ++i) wide += "w" + std::to_string(i) + "=${big}\n";

  struct Case {
    const char* name;
    std::string text;
    // Compared as a whole, so order and reason count too. In the cycle of two, a gets the circular
    // reason, and b the one for keys that depend on a bad key.
    std::vector<PropertiesProblem> problems;
    std::vector<std::pair<std::string, std::string>> values;  // keys that still load
  } cases[] = {
      {"unterminated", "ok=1\nzz=${\n", {{"zz", "malformed expression"}}, {{"ok", "1"}}},
      {"self reference", "zz=${zz}\nok=1\n", {{"zz", "circular reference"}}, {{"ok", "1"}}},
      {"cycle of two, and a key that uses it",
       "a=${b}\nb=${a}\nc=<${a}>\nok=${d}\nd=2\n",
       {{"a", "circular reference"},
        {"b", "refers to a key that does not expand"},
        {"c", "refers to a key that does not expand"}},
       {{"ok", "2"}, {"d", "2"}}},
      {"70 levels: the first 65 keys are too deep",
       chain(70, "end"),
       [] {
         std::vector<PropertiesProblem> p;
         // Depth counts from k0, where the expansion starts: k64 is 64 references down and fails,
         // though it is just six away from k70. k0 to k63 fail through it, while k65 expands on
         // its own.
         for (int i = 0; i <= 64; ++i) {
           p.push_back({"k" + std::to_string(i),
                        i == 64 ? "expansion too deep" : "refers to a key that does not expand"});
         }
         return p;
       }(),
       {{"k65", "end"}, {"k70", "end"}}},
      {"60 levels load", chain(60, "end"), {}, {{"k0", "end"}}},
      {"doubling chain",
       doubling,
       [] {
         std::vector<PropertiesProblem> p;
         // 2 << 15 = 64 KiB still fits; zz16 is 128 KiB.
         p.push_back({"zz16", "expanded value too large"});
         for (int i = 17; i < 48; ++i) {
           p.push_back({"zz" + std::to_string(i), "refers to a key that does not expand"});
         }
         return p;
       }(),
       {{"zz15",
         [] {
           std::string s;
           for (int i = 0; i < 32 * 1024; ++i) s += "ab";
           return s;
         }()}}},
      {"file sum",
       wide,
       [] {
         std::vector<PropertiesProblem> p;
         // big itself has no reference; 17 copies of 60 KiB reach 1020 KiB, the 18th is over.
         for (int i = 17; i < 20; ++i) {
           p.push_back({"w" + std::to_string(i), "expansions of the file too large"});
         }
         return p;
       }(),
       {{"w16", std::string(60 * 1024, 'x')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto p = Properties::Parse(c.text);
    // Catches an expansion that does the exponential work first and rejects the value afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(p.Problems(), c.problems);
    // A dropped key is absent, unlike a key with an empty value such as h= in the Format test.
    for (const auto& problem : c.problems) {
      EXPECT_FALSE(p.Contains(problem.key)) << problem.key;
      EXPECT_EQ(p.Get(problem.key), std::nullopt) << problem.key;
    }
    for (const auto& [key, value] : c.values) EXPECT_EQ(p.Get(key), value) << key;
  }
}

TEST(PropertiesTest, LinesKeepRawText) {
  auto lines = ParsePropertiesLines("# c\na = 1 \\\n  2\r\nb:3");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].entry);
  EXPECT_EQ(lines[0].raw, "# c\n");
  EXPECT_TRUE(lines[1].entry);
  // raw keeps the backslash, the indentation and the CRLF, so joining the raw parts gives back the
  // input; value drops them but keeps the blank before the backslash.
  EXPECT_EQ(lines[1].raw, "a = 1 \\\n  2\r\n");
  EXPECT_EQ(lines[1].value, "1 2");
  EXPECT_EQ(lines[2].rawKey, "b");
  EXPECT_EQ(lines[2].value, "3");
}

}  // namespace
}  // namespace korvex::agent::config
