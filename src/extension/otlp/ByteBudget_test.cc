#include "extension/otlp/ByteBudget.h"

#include <gtest/gtest.h>

#include <utility>

namespace korvex::extension::otlp {
namespace {

TEST(ByteBudgetTest, TakesWhatFitsBesideWhatIsHeld) {
  ByteBudget b(100);
  ByteBudget::Lease first = b.Take(60);
  ASSERT_TRUE(first);
  struct Case {
    int64_t n;
    bool taken;
  } cases[] = {{41, false}, {40, true}, {0, true}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    ByteBudget::Lease l = b.Take(c.n);
    EXPECT_EQ(static_cast<bool>(l), c.taken);
    EXPECT_EQ(b.Held(), c.taken ? 60 + c.n : 60);
  }
  EXPECT_EQ(b.Held(), 60);
}

// Each lease gives its bytes back once, wherever it was moved to; one assigned over gives back
// what it held first.
TEST(ByteBudgetTest, ALeaseGivesItsBytesBackOnce) {
  ByteBudget b(100);
  {
    ByteBudget::Lease a = b.Take(30);
    ByteBudget::Lease moved(std::move(a));
    EXPECT_EQ(b.Held(), 30);
    ByteBudget::Lease c = b.Take(50);
    c = std::move(moved);
    EXPECT_EQ(b.Held(), 30);
    EXPECT_EQ(c.Bytes(), 30);
  }
  EXPECT_EQ(b.Held(), 0);
}

TEST(ByteBudgetTest, ALowerBoundKeepsLeasesAndRefusesUntilThereIsRoom) {
  ByteBudget b(100);
  ByteBudget::Lease held = b.Take(80);
  b.SetMax(50);
  EXPECT_FALSE(b.Take(1));
  held = {};
  EXPECT_TRUE(b.Take(50));
  EXPECT_EQ(b.Held(), 0);
}

// The peak counts a lease however briefly it was held, then starts again from what is held.
TEST(ByteBudgetTest, ThePeakCountsWhatWasHeldBriefly) {
  ByteBudget b(100);
  ByteBudget::Lease kept = b.Take(10);
  (void)b.Take(70);  // given back at once
  EXPECT_EQ(b.TakePeak(), 80);
  EXPECT_EQ(b.TakePeak(), 10);
}

}  // namespace
}  // namespace korvex::extension::otlp
