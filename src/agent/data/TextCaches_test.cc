/*
 * Fills the set behind each listed kind one hash past its maximum, then checks that the earliest
 * hash was evicted and that Clear empties the set.
 */
#include "agent/data/TextCaches.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::agent::data {
namespace {

TEST(TextCachesTest, EachSetHoldsItsMaximumAndEvictsTheOldest) {
  struct Case {
    uint8_t kind;
    int64_t max;
  } cases[] = {{1, 2000},  {2, 2000},  {3, 1000},  {4, 2000},  {5, 1000},  {6, 5000},
               {7, 20000}, {8, 1000},  {9, 2000},  {10, 2000}, {11, 2000}, {18, 1000},
               {19, 1000}, {20, 1000}, {53, 1000}, {54, 1000}, {0, 1000},  {255, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind));
    TextCaches caches;
    auto& set = caches.Select(c.kind);
    // With a maximum of 2000, hashes 1 to 2001 go in: the last put evicts 1 and leaves 2 as the
    // oldest.
    for (int32_t h = 1; h <= c.max + 1; h++) (void)set.Put(h);
    EXPECT_EQ(set.Size(), c.max);
    EXPECT_FALSE(set.Contains(1));
    EXPECT_TRUE(set.Contains(2));
    caches.Clear();
    EXPECT_EQ(set.Size(), 0);
  }
}

}  // namespace
}  // namespace korvex::agent::data
