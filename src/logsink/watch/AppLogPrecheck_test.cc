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

}  // namespace
}  // namespace korvex::logsink::watch
