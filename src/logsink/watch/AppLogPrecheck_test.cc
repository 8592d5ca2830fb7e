#include "logsink/watch/AppLogPrecheck.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "logsink/watch/watch.h"

namespace korvex::logsink::watch {
namespace {

// The precheck may let through a text the pattern does not match, never the other way round; and
// where the pattern has literal pieces, a text without them is refused.
TEST(AppLogPrecheckTest, NeverRefusesAMatchAndRefusesTextsWithoutThePieces) {
  struct Case {
    const char* pattern;
    std::vector<std::string> texts;
    std::vector<std::string> refused;  // texts the precheck must refuse
  };
  const std::vector<Case> cases = {
      {DEFAULT_APPLOG_PATTERN,
       {"a -- {\"@txid\":\"1\"} -- b", "-- {} --", "x --y", "-- {\n} --"},
       {"2026-12-14 10:00:00 INFO request served in 12 ms", "--{}--", ""}},
      {"TXID=(\\{.*\\})", {"TxId={}", "txid={\"a\":\"b\"}", "TXID={}", "TXID="}, {"TX ID={}"}},
      {"(?i)trace: (\\{.*\\})", {"TRACE: {}", "Trace: {\"a\":\"b\"}", "tRaCe: {"}, {"trac: {}"}},
      // Folding reaches 'k' and 's' through the Kelvin sign and the long s.
      {"(?i)(kx\\{.*\\})", {"\xE2\x84\xAAx{}", "KX{}", "kx{}"}, {}},
      {"(?i)(sx\\{.*\\})", {"\xC5\xBFx{}", "SX{}"}, {}},
      {"(?i)(\xC3\xA9t\xC3\xA9 \\{.*\\})", {"\xC3\x89T\xC3\x89 {}", "\xC3\xA9t\xC3\xA9 {}"}, {}},
      {"(a|b)", {"a", "b", "xyz"}, {}},
      {"(x*)", {"", "abc"}, {}},
      {"(\\d+) ms", {"12 ms", "12 m s"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const re2::RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    const AppLogPrecheck precheck(re);
    for (const std::string& text : c.texts) {
      if (re2::RE2::PartialMatch(text, re)) {
        EXPECT_TRUE(precheck.MayMatch(text)) << text;
      }
    }
    for (const std::string& text : c.refused) EXPECT_FALSE(precheck.MayMatch(text)) << text;
  }
}

TEST(AppLogPrecheckTest, FollowsThePatternInForce) {
  auto first = std::make_shared<const re2::RE2>("AAA(\\d)");
  auto second = std::make_shared<const re2::RE2>("BBB(\\d)");
  EXPECT_TRUE(AppLogPrecheck::For(first).MayMatch("aaa1"));
  EXPECT_FALSE(AppLogPrecheck::For(first).MayMatch("bbb1"));
  EXPECT_TRUE(AppLogPrecheck::For(second).MayMatch("bbb1"));
  EXPECT_FALSE(AppLogPrecheck::For(second).MayMatch("aaa1"));
  // An invalid pattern matches nothing; the precheck then lets everything through.
  const re2::RE2 broken("(", re2::RE2::Quiet);
  EXPECT_TRUE(AppLogPrecheck(broken).MayMatch("anything"));
}

// Long texts are looked through sixty-four, thirty-two and single places at a time, in that
// order: a piece is found at every offset, across those blocks and at the very end, in either case
// where the pattern folds.
TEST(AppLogPrecheckTest, FindsAPieceAtEveryOffsetOfALongText) {
  struct Case {
    const char* pattern;
    std::string piece;   // as it stands in the text
    std::string broken;  // the piece with one character changed
  };
  const std::vector<Case> cases = {
      {DEFAULT_APPLOG_PATTERN, "-- {", "-+ {"},
      {"(?i)trace: (\\{.*\\})", "TrAcE: {", "TrAcE; {"},
      {"TXID=(\\{.*\\})", "TXID={", "TXID-{"},
      // One piece whose pair holds a letter: compared folded.
      {"(?i)zq=(\\d+)", "Zq=", "Zp="},
  };
  const std::string line = "2026-12-14 10:00:00.123 INFO [worker-7] request 42 served in 12 ms";
  // 170 bytes: two blocks of sixty-four, one of thirty-two and ten single places.
  const std::string filler = line + " " + line + " " + line.substr(0, 32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const AppLogPrecheck precheck{re2::RE2(c.pattern)};
    for (size_t at = 0; at + c.piece.size() <= filler.size(); ++at) {
      std::string text = filler;
      text.replace(at, c.piece.size(), c.piece);
      EXPECT_TRUE(precheck.MayMatch(text)) << text;
      text.replace(at, c.piece.size(), c.broken);
      EXPECT_FALSE(precheck.MayMatch(text)) << text;
    }
  }
}

// Over the lines of one buffer the cursor answers as the precheck does for each line alone,
// though it looks through the buffer once up to the next piece.
TEST(AppLogPrecheckTest, CursorAnswersAsTheLineAloneWould) {
  for (const char* pattern : {DEFAULT_APPLOG_PATTERN, "(?i)trace: (\\{.*\\})", "(x*)"}) {
    SCOPED_TRACE(pattern);
    const AppLogPrecheck precheck{re2::RE2(pattern)};
    std::string buffer;
    std::vector<std::pair<size_t, size_t>> lines;  // offset, length
    for (int i = 0; i < 300; ++i) {
      std::string line = "2026-12-14 10:00:00 line " + std::to_string(i) + std::string(i % 50, '-');
      if (i % 37 == 5) line.insert(static_cast<size_t>(i) % line.size(), "x -- {} -- y");
      if (i % 41 == 7) line += " Trace: {\"a\":\"b\"}";
      if (i % 43 == 9) line.insert(0, "-- ");
      lines.emplace_back(buffer.size(), line.size());
      buffer += line + "\n";
    }
    PrecheckCursor cursor(precheck);
    int matched = 0;
    for (const auto& [at, length] : lines) {
      const std::string_view rest = std::string_view(buffer).substr(at);
      const bool alone = precheck.MayMatch(rest.substr(0, length));
      EXPECT_EQ(cursor.MayMatch(static_cast<int64_t>(at), length, rest), alone)
          << rest.substr(0, length);
      matched += alone ? 1 : 0;
    }
    EXPECT_GT(matched, 5);
  }
}

}  // namespace
}  // namespace korvex::logsink::watch
