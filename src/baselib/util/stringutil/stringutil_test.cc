/*
 * Checks the text helpers and StringBuffer against expected values written out by hand. The larger
 * tests walk a local table of cases, and SCOPED_TRACE puts the input into the failure message,
 * since the rows of a table share one assertion line. Inputs whose byte count matters are spelled
 * with hex escapes, because positions and limits count bytes and not characters. The tests share
 * no state, so they run in any order.
 */
#include "baselib/util/stringutil/stringutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baselib/util/stringutil/StringBuffer.h"

namespace korvex::baselib::util::stringutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Pieces = std::vector<std::string>;

TEST(StringBufferTest, AppendsChainsFormatsAndClears) {
  StringBuffer sb = NewStringBuffer();
  // Each Append returns the buffer, so the chain builds one text: "ab", then "[-3,x]", then "c"
  // with the line feed that AppendLine adds.
  sb.Append("a").Append("b").AppendFormat("[%d,%s]", -3, "x").AppendLine("c");
  EXPECT_EQ(sb.ToString(), "ab[-3,x]c\n");
  // The formatted result is 1001 bytes long, which shows that AppendFormat does not cut its output
  // at some small fixed size.
  const std::string long_arg(1000, 'z');
  sb.AppendFormat("%s!", long_arg.c_str());
  // 10 bytes are the text "ab[-3,x]c\n" from before and 1001 are the z's with the "!", so
  // formatting appends and does not replace.
  EXPECT_EQ(sb.ToString().size(), 10u + 1001u);
  sb.Clear();
  EXPECT_EQ(sb.ToString(), "");
}

// Tokenizer reads delim as a set of code points, so "a,,b;c" is cut at "," and at ";", while Split
// looks for sep as one whole string.
TEST(StringutilTest, TokenizerAndSplit) {
  struct Case {
    std::string src, delim;
    Pieces want;
  } cases[] = {
      {"a,,b;c", ",;", {"a", "b", "c"}}, {"", ",", {""}}, {"abc", "", {"abc"}}, {",,", ",", {}},
      {"x→y→→z", "→", {"x", "y", "z"}},  // multi-byte delimiter is one code point
      {" a b ", " ", {"a", "b"}},
  };
  // The rows for "" and ",," differ on purpose: an empty source comes back as one empty piece, but
  // a source made only of delimiters leaves no piece at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " | " + c.delim);
    EXPECT_EQ(Tokenizer(c.src, c.delim), c.want);
  }
  EXPECT_THAT(Split("a//b", "/"), ElementsAre("a", "", "b"));
  EXPECT_THAT(Split("abc", "/"), ElementsAre("abc"));
  // An empty text still yields one empty piece, so the result of Split here is not an empty list.
  EXPECT_THAT(Split("", "/"), ElementsAre(""));
  // The separator at the end leaves an empty last piece, which Tokenizer would drop.
  EXPECT_THAT(Split("a::b::", "::"), ElementsAre("a", "b", ""));
  // The text has three bytes but two code points; an empty separator cuts between code points and
  // adds no empty piece at the end.
  EXPECT_THAT(Split("aé", ""), ElementsAre("a", "é"));
}

TEST(StringutilTest, TruncateKeepsBytesOrWholeCodePoints) {
  const std::string ae = "a\xC3\xA9";  // a, e with acute accent
  // The accented letter begins at byte 1, which is before 2, so it is kept whole and the result
  // has three bytes. With a limit of 1 it no longer begins before the limit and is dropped.
  EXPECT_EQ(TruncateRune(ae, 2), ae);
  EXPECT_EQ(TruncateRune(ae, 1), "a");
  EXPECT_EQ(TruncateRune("", 5), "");
  EXPECT_EQ(TruncateRune("abc", 0), "");
  // A code point starting at sz - 1 is kept whole: up to three bytes beyond sz.
  EXPECT_EQ(TruncateRune("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  // An invalid byte before sz comes out as U+FFFD.
  EXPECT_EQ(TruncateRune("\xFFzz", 2), "\xEF\xBF\xBDz");

  EXPECT_EQ(Truncate("0123456789", 4), "0123");
  // Truncate counts bytes only, so the lead byte C3 stays without its second byte. Use CutUtf8 or
  // TruncateRune where the result must stay valid UTF-8.
  EXPECT_EQ(Truncate("a\xC3\xA9xxxxxxx", 2), "a\xC3");  // cuts inside a code point
  EXPECT_EQ(Truncate("abc", 3), "abc");
  EXPECT_EQ(Truncate("abc", 10), "abc");
  EXPECT_EQ(Truncate("abc", -1), "");
}

TEST(StringutilTest, CutUtf8EndsOnAWholeCharacter) {
  const std::string e = "\xC3\xA9";              // e with acute accent, 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  // The rows put the limit before, inside and after characters of two, three and four bytes. For
  // example, 127 a's and a two-byte letter make 129 bytes: a limit of 128 falls inside the letter
  // and gives 127 bytes, a limit of 129 keeps everything.
  struct Case {
    std::string s;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abcd", 3, "abc"},
      {"abc", 0, ""},
      {std::string(127, 'a') + e, 128, std::string(127, 'a')},
      {std::string(127, 'a') + e, 129, std::string(127, 'a') + e},
      {std::string(126, 'a') + e + "b", 128, std::string(126, 'a') + e},
      {"a" + euro, 2, "a"},
      {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro},
      {"a" + smile + "b", 2, "a"},
      {"a" + smile + "b", 4, "a"},
      {"a" + smile + "b", 5, "a" + smile},
      {smile + smile, 7, smile},
      // Not UTF-8: cut as bytes, never past the limit.
      {"a\x80\x80\x80", 2, "a\x80"},
      {e + "\x80\x80", 3, e + "\x80"},
      {"\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},
      {"\xC3\xC3\xC3", 2, "\xC3\xC3"},
  };
  for (const Case& c : cases) {
    // The limit is part of the trace because the same text appears with several limits.
    SCOPED_TRACE(c.s + " at " + std::to_string(c.max));
    EXPECT_EQ(CutUtf8(c.s, c.max), c.want);
  }
}

// Both functions search without regard to case but return the text in its original case, with the
// blanks around it trimmed.
TEST(StringutilTest, SubstringAndToPairIgnoreCase) {
  struct Case {
    std::string s, from, to, want;
  } cases[] = {
      {"PHP Version => 8.1", "php version", "", "=> 8.1"},
      {"PHP Version => 8.1", "python", "", ""},
      {"Server API => FPM/FastCGI\nVirtual => no", "server api =>", "\n", "FPM/FastCGI"},
      {"Server API => FPM", "server api =>", "\n", "FPM"},
      {"a [X] b [Y]", "[x]", "[y]", "b"},
      // Case folding that changes byte length maps back to the original positions.
      {"ÅÆ İSTANBUL: x", "istanbul:", "", "x"},
      {"Ω-key:VAL", "ω-KEY:", "", "VAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    // An absent end marker is no failure: "Server API => FPM" has no line feed, so the rest of the
    // text is the result. An absent start marker gives the empty text.
    EXPECT_EQ(Substring(c.s, c.from, c.to), c.want);
  }
  EXPECT_EQ(ToPair("Key => Value", "=>"), std::make_pair(std::string("Key"), std::string("Value")));
  EXPECT_EQ(ToPair("no separator", "=>"), std::make_pair(std::string(), std::string()));
  // The first match counts: the text is cut at "AS", and the "as" at the end of "alias" stays in
  // the second half.
  EXPECT_EQ(ToPair("Name AS alias", "as"),
            std::make_pair(std::string("Name"), std::string("alias")));
  // An empty separator matches at position 0, so nothing stands before it and the whole trimmed
  // text comes second.
  EXPECT_EQ(ToPair("  all  ", ""), std::make_pair(std::string(), std::string("all")));
}

TEST(StringutilTest, SmallHelpers) {
  EXPECT_EQ(CutLastString("/docker/abc123", "/"), "abc123");
  EXPECT_EQ(CutLastString("plain", "/"), "plain");
  // A delimiter at the very end leaves the empty text, unlike an absent one, which gives back the
  // input.
  EXPECT_EQ(CutLastString("ends/", "/"), "");
  EXPECT_EQ(TrimEmpty(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimEmpty(""), "");
  // Each of the six white space bytes goes at either end; other control bytes and inner space
  // stay.
  const std::pair<std::string_view, std::string_view> trims[] = {{"\v\f x\ty \t\n\r", "x\ty"},
                                                                 {" \t\n\v\f\r", ""},
                                                                 {"\x08x\x0e", "\x08x\x0e"},
                                                                 {"x", "x"},
                                                                 {"\x85x\xa0", "\x85x\xa0"}};
  for (const auto& [in, want] : trims) EXPECT_EQ(TrimSpace(in), want) << in;

  const std::vector<std::string> methods = {"POST", " GET "};
  // The blanks and the case differ on both sides, so this passes only if the argument and the list
  // element are both trimmed and folded.
  EXPECT_TRUE(InArray(" get ", methods));
  EXPECT_FALSE(InArray("put", methods));
  EXPECT_FALSE(InArray("get", std::vector<std::string>{}));

  const int16_t a[] = {1, -2, 3};
  EXPECT_EQ(ArrayInt16ToString(a, ","), "1,-2,3");
  // No elements give the empty text, without a stray separator.
  EXPECT_EQ(ArrayInt16ToString({}, ","), "");
  EXPECT_EQ(ParseStringZeroToEmpty(0), "");
  EXPECT_EQ(ParseStringZeroToEmpty(7), "7");
  EXPECT_EQ(ParseStringZeroToEmpty(-7), "-7");
}

TEST(StringutilTest, EscapeSpaceDecodesOctalEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/mnt/my\\040disk", "/mnt/my disk"},
      {"/mnt/a\\089b", "/mnt/a\\089b"},  // 8 and 9 are no octal digits
      {"/mnt/a\\011b\\040c\\040d", "/mnt/a\tb c d"},
      {"x\\777", "x\xC7\xBF"},  // code 511, two UTF-8 bytes
      {"\\134040", "\\040"},    // the decoded backslash is not decoded again
      {"\\04", "\\04"},
      {"plain", "plain"},
  };
  // Three octal digits are needed, so "\04" and "\089" stay as they are. "\777" is 7*64 + 7*8 + 7
  // = 511, written as the UTF-8 bytes C7 BF. In "\134040" the escape 134 gives a backslash, and
  // the "040" after it is plain text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeSpace(c.in), c.want);
  }
}

TEST(StringutilTest, ParseIntegers) {
  // Two expected values are kept because a text such as "2147483648" fits 64 bits but not 32. Out
  // of range gives 0, not the nearest limit, and so does any text with blanks, a second sign, a
  // prefix or a digit separator.
  struct Case {
    std::string in;
    int32_t want32;
    int64_t want64;
  } cases[] = {
      {"-12", -12, -12},
      {"+12", 12, 12},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 0, 2147483648},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"9223372036854775807", 0, INT64_MAX},
      {"-9223372036854775808", 0, INT64_MIN},
      {"9223372036854775808", 0, 0},
      {"-9223372036854775809", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {"+-1", 0, 0},
      {" 1", 0, 0},
      {"1 ", 0, 0},
      {"0x10", 0, 0},
      {"1_000", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseInt32(c.in), c.want32);
    EXPECT_EQ(ParseInt64(c.in), c.want64);
  }
}

TEST(StringutilTest, HashCodeWrapsIn64Bits) {
  EXPECT_EQ(HashCode(""), 0);
  EXPECT_EQ(HashCode("a"), 97);
  EXPECT_EQ(HashCode("ab"), 31 * 97 + 98);
  // A signed char would add -1 here, so the byte has to be widened as unsigned.
  EXPECT_EQ(HashCode("\xFF"), 255);  // bytes are unsigned
  // 31^13 * 'z' overflows: the value wraps instead of being undefined.
  uint64_t h = 0;
  const std::string s(40, 'z');
  // The reference value is computed in unsigned arithmetic, where overflow is defined to wrap, and
  // is turned into a signed number only for the comparison.
  for (char c : s) h = h * 31 + static_cast<uint8_t>(c);
  EXPECT_EQ(HashCode(s), static_cast<int64_t>(h));
}

}  // namespace
}  // namespace korvex::baselib::util::stringutil
