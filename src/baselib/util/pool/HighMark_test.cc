#include "baselib/util/pool/HighMark.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvex::baselib::util::pool {
namespace {

// Windows of 5 s; the rest is given back once it is 100 or more.
TEST(HighMarkTest, GivesBackWhatTheLastTwoWindowsDidNotNeedOnceItIsWorthIt) {
  struct Step {
    int64_t at;  // ms
    size_t need;
    std::optional<size_t> keep;  // given back down to
    bool pending;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a steady need keeps what it takes",
       {{0, 300, {}, true}, {4000, 300, {}, true}, {9000, 300, {}, true}, {30000, 300, {}, true}}},
      {"a burst goes back two windows after it, down to half again what is needed then",
       {{0, 1000, {}, true},
        {4000, 10, {}, true},
        {6000, 10, {}, true},  // the burst's window is the last one: still needed
        {10000, 10, {}, true},
        {11000, 10, 15, false},   // both windows since needed 10
        {20000, 0, {}, false}}},  // 15 held: less than 100 to give back
      {"uses of nothing after a burst give it back whole",
       {{0, 1000, {}, true}, {10000, 0, 0, false}, {11000, 1000, {}, true}}},
      {"less than the slack above the need stays", {{0, 99, {}, false}, {20000, 0, {}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HighMark mark(5000, 100);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at);
      const std::optional<HighMark::Excess> e = mark.Note(s.need, s.at);
      ASSERT_EQ(e.has_value(), s.keep.has_value());
      if (e) {
        EXPECT_EQ(e->keep, *s.keep);
      }
      EXPECT_EQ(mark.Pending(), s.pending);
    }
  }
}

}  // namespace
}  // namespace korvex::baselib::util::pool
