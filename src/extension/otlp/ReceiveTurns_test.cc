#include "extension/otlp/ReceiveTurns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <vector>

#include "test/support/Wait.h"

namespace korvex::extension::otlp {
namespace {

using namespace std::chrono_literals;
using korvex::test::support::Eventually;

// What the line told each call, in the order it told them.
struct Told {
  ReceiveTurns::Go For(int call) {
    return [this, call](bool turn) {
      std::lock_guard lock(mu);
      (turn ? turns : refused).push_back(call);
    };
  }
  std::vector<int> Turns() {
    std::lock_guard lock(mu);
    return turns;
  }
  std::vector<int> Refused() {
    std::lock_guard lock(mu);
    return refused;
  }

  std::mutex mu;
  std::vector<int> turns, refused;
};

void Unexpected(std::exception_ptr) { ADD_FAILURE() << "the keeper failed"; }

// A free line gives the turn at once; the calls behind wait, without a thread, in the order they
// came, and each turn that ends goes to the next.
TEST(ReceiveTurnsTest, TurnsGoInTheOrderTheCallsCame) {
  ReceiveTurns turns(60s, Unexpected);
  Told told;
  std::vector<uint64_t> tickets(5);
  for (int i = 0; i < 5; i++) turns.Enter(tickets[i], told.For(i));
  EXPECT_EQ(told.Turns(), std::vector<int>{0});
  EXPECT_EQ(turns.Waiting(), 4u);
  for (int i = 0; i < 5; i++) EXPECT_FALSE(turns.Leave(tickets[i]));
  EXPECT_EQ(told.Turns(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(told.Refused().empty());
}

// A call that leaves before its turn is out of the line at once and never told; closing the line
// refuses those waiting and those that come until it opens again.
TEST(ReceiveTurnsTest, ACallLeavesTheLineAtOnceAndAClosedLineRefuses) {
  ReceiveTurns turns(60s, Unexpected);
  Told told;
  std::vector<uint64_t> tickets(4);
  for (int i = 0; i < 4; i++) turns.Enter(tickets[i], told.For(i));
  EXPECT_TRUE(turns.Leave(tickets[1]));
  EXPECT_EQ(turns.Waiting(), 2u);
  EXPECT_FALSE(turns.Leave(tickets[1]));
  turns.Close();
  EXPECT_EQ(turns.Waiting(), 0u);
  EXPECT_EQ(told.Refused(), (std::vector<int>{2, 3}));
  uint64_t late = 0;
  turns.Enter(late, told.For(4));
  EXPECT_EQ(told.Refused(), (std::vector<int>{2, 3, 4}));
  // The turn the closed line had is gone with it.
  EXPECT_FALSE(turns.Leave(tickets[0]));
  turns.Open();
  uint64_t again = 0;
  turns.Enter(again, told.For(5));
  EXPECT_EQ(told.Turns(), (std::vector<int>{0, 5}));
}

// A turn held past its limit goes to the next call without anyone leaving, and its late end
// takes nothing from the next call's turn.
TEST(ReceiveTurnsTest, ATurnHeldPastItsLimitGoesToTheNext) {
  ReceiveTurns turns(100ms, Unexpected);
  Told told;
  std::vector<uint64_t> tickets(3);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) turns.Enter(tickets[i], told.For(i));
  ASSERT_TRUE(Eventually([&] { return told.Turns().size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_FALSE(turns.Leave(tickets[0]));
  EXPECT_EQ(told.Turns(), (std::vector<int>{0, 1}));
  EXPECT_FALSE(turns.Leave(tickets[1]));
  EXPECT_EQ(told.Turns(), (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace korvex::extension::otlp
