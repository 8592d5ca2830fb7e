#include "logsink/watch/AppLogPrecheck.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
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

// Long texts are marked a stretch of 1024 places at a time, sixty-four places a block and single
// places after the last block: a piece is found at every offset, across blocks and stretches and
// at the very end, in either case where the pattern folds.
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
  const std::string line = "2026-12-14 10:00:00.123 INFO [worker-7] request 42 served in 12 ms ";
  // A stretch and a little more: sixteen blocks, two more and ten single places.
  std::string filler;
  while (filler.size() < 1024 + 2 * 64 + 10) filler += line;
  filler.resize(1024 + 2 * 64 + 10);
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

// One look marks the line feeds and the anchors of a buffer, 64 places at a time where it can:
// wide or not, whatever the length (a block's halves and edges, a pair's last place, a buffer
// shorter than a block), the line feed marks are exactly the line feeds, nothing is marked from
// the end on, and a look through the marks finds the piece a plain look finds, for a piece at
// every offset, looked for from its start and from just after it.
TEST(AppLogPrecheckTest, MarkedBufferAnswersAsThePlainLook) {
  struct Case {
    const char* pattern;
    std::string piece;  // as it stands in the text
  };
  const std::vector<Case> cases = {
      {DEFAULT_APPLOG_PATTERN, "-- {"},
      {"(?i)trace: (\\{.*\\})", "TrAcE: {"},
      {"(?i)(ab|zq=)x", "zQ=x"},
      {"(?i)(ab|zq=)x", "aBx"},
  };
  std::string filler;
  for (int i = 0; filler.size() < 140; ++i) filler += "ln " + std::to_string(i * 37) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const AppLogPrecheck precheck{re2::RE2(c.pattern)};
    ASSERT_FALSE(precheck.Always());
    ASSERT_LE(precheck.Anchors().size(), MAX_MARKED_ANCHORS);
    for (const bool wide : {true, false}) {
      for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{128},
                       size_t{129}, size_t{140}}) {
        for (size_t at = 0; at + c.piece.size() <= n || at == 0; ++at) {
          SCOPED_TRACE(testing::Message() << "wide " << wide << ", " << n << " bytes, at " << at);
          std::string text = filler.substr(0, n);
          if (at + c.piece.size() <= n) text.replace(at, c.piece.size(), c.piece);
          // Exactly as long as marked, so a look past the end is caught where memory is checked.
          const std::vector<char> exact(text.begin(), text.end());
          const std::string_view buf(exact.data(), n);
          std::vector<uint64_t> lf(3, ~uint64_t{0});
          std::vector<uint64_t> anchor(3, ~uint64_t{0});
          const bool any =
              MarkBufferWith(wide, buf.data(), n, precheck.Anchors(), lf.data(), anchor.data());
          // The words that hold places of the buffer; the rest are not written.
          for (size_t i = 0; i < (n + 63) / 64 * 64; ++i) {
            ASSERT_EQ((lf[i / 64] >> (i % 64) & 1) != 0, i < n && buf[i] == '\n') << i;
            if (i >= n) {
              ASSERT_EQ(anchor[i / 64] >> (i % 64) & 1, 0u) << i;
            }
          }
          for (size_t from : {size_t{0}, at + 1}) {
            if (from > n) continue;
            const size_t plain = precheck.Find(buf.substr(from));
            ASSERT_EQ(precheck.FindMarked(buf.substr(from), anchor.data(), from), plain) << from;
            if (plain != std::string_view::npos) {
              ASSERT_TRUE(any);
            }
          }
          if (at + c.piece.size() <= n) {
            ASSERT_EQ(precheck.FindMarked(buf, anchor.data(), 0), precheck.Find(buf));
            ASSERT_NE(precheck.Find(buf), std::string_view::npos);
          }
        }
      }
    }
  }
}

// The wide compares against their scalar twin at every length up to three blocks and a little
// more and at every alignment of the buffer, over text dense with the anchors' characters in
// either case, line feeds and bytes above 0x7f: the same marks and the same answer.
TEST(AppLogPrecheckTest, WideMarksAreThePlaceByPlaceMarks) {
  // One anchor without letters, one folded, two, four, seven.
  const char* patterns[] = {DEFAULT_APPLOG_PATTERN, "(?i)trace: (\\{.*\\})", "(?i)(ab|zq=)x",
                            "(ab|cd|ef|gh)x", "(?i)(ab|cd|ef|gh|ij|mn|op)x"};
  using namespace std::string_view_literals;
  constexpr std::string_view kAlphabet = "-- {}trace:TRACE abzqZQ=x\ncdefghijmnopEF\x80\xff\0"sv;
  std::mt19937 random(7);
  std::string text(64 + 3 * 64 + 8, ' ');
  for (char& c : text) c = kAlphabet[random() % kAlphabet.size()];
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    const AppLogPrecheck precheck{re2::RE2(pattern)};
    ASSERT_FALSE(precheck.Always());
    for (size_t align = 0; align < 64; ++align) {
      for (size_t n = 0; align + n <= text.size(); ++n) {
        SCOPED_TRACE(testing::Message() << n << " bytes at " << align);
        // Words not written keep their 1 in both.
        std::array<std::vector<uint64_t>, 2> lf{std::vector<uint64_t>(5, 1),
                                                std::vector<uint64_t>(5, 1)};
        std::array<std::vector<uint64_t>, 2> marks = lf;
        std::array<bool, 2> any{};
        for (const int wide : {0, 1}) {
          any[wide] = MarkBufferWith(wide == 1, text.data() + align, n, precheck.Anchors(),
                                     lf[wide].data(), marks[wide].data());
        }
        ASSERT_EQ(any[1], any[0]);
        ASSERT_EQ(lf[1], lf[0]);
        ASSERT_EQ(marks[1], marks[0]);
      }
    }
  }
}

}  // namespace
}  // namespace korvex::logsink::watch
