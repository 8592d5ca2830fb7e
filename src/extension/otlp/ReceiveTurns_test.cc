#include "extension/otlp/ReceiveTurns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "test/support/Wait.h"

namespace korvex::extension::otlp {
namespace {

using namespace std::chrono_literals;
using korvex::test::support::Eventually;

// Calls wait behind the turn in the order they came, and each leaving turn goes to the next.
TEST(ReceiveTurnsTest, TurnsGoInTheOrderTheCallsCame) {
  ReceiveTurns turns(60s);
  ReceiveTurns::Turn first = turns.Take(0ms, {});
  ASSERT_TRUE(first);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 4; i++) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      ReceiveTurns::Turn t = turns.Take(10s, {});
      ASSERT_TRUE(t);
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
    ASSERT_TRUE(Eventually([&] { return turns.Waiting() == static_cast<size_t>(i + 1); }));
  }
  first.Leave();
  for (auto& c : calls) c.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A waiter leaves the line when its wait runs out or its stop condition holds; a turn held past
// its limit goes to the next call, and its late end does not end the next call's turn.
TEST(ReceiveTurnsTest, AWaitEndsAtItsTimeItsStopOrTheTurnsLimit) {
  ReceiveTurns held(60s);
  ReceiveTurns::Turn first = held.Take(0ms, {});
  ASSERT_TRUE(first);
  EXPECT_FALSE(held.Take(20ms, {}));
  EXPECT_FALSE(held.Take(10s, [] { return true; }));
  EXPECT_EQ(held.Waiting(), 0u);

  ReceiveTurns turns(1s);
  const auto t0 = std::chrono::steady_clock::now();
  ReceiveTurns::Turn slow = turns.Take(0ms, {});
  ASSERT_TRUE(slow);
  ReceiveTurns::Turn next = turns.Take(10s, {});
  ASSERT_TRUE(next);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  slow.Leave();
  EXPECT_FALSE(turns.Take(0ms, {}));
  next.Leave();
  EXPECT_TRUE(turns.Take(0ms, {}));
}

}  // namespace
}  // namespace korvex::extension::otlp
