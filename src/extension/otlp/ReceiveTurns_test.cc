#include "extension/otlp/ReceiveTurns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/support/Wait.h"

namespace korvex::extension::otlp {
namespace {

using namespace std::chrono_literals;
using korvex::test::support::Eventually;
using Told = ReceiveTurns::Told;

// What the line told each call, in the order it told them.
struct Record {
  ReceiveTurns::Go For(int call) {
    return [this, call](Told t) {
      std::lock_guard lock(mu);
      told.emplace_back(call, t);
    };
  }
  std::vector<int> Of(Told t) {
    std::lock_guard lock(mu);
    std::vector<int> out;
    for (const auto& [call, what] : told) {
      if (what == t) out.push_back(call);
    }
    return out;
  }

  std::mutex mu;
  std::vector<std::pair<int, Told>> told;
};

void Unexpected(std::exception_ptr) { ADD_FAILURE() << "the keeper failed"; }

ReceiveTurns::Options With(size_t slots, std::chrono::milliseconds patience = 60s,
                           std::chrono::milliseconds limit = 60s) {
  return {.Slots = slots, .Patience = patience, .Limit = limit, .Failed = Unexpected};
}

// Free turns are given at once; the calls beyond wait without a thread, each connection's in the
// order they came, the connections in rotation, every other turn to the one that began to wait
// last, and each turn that ends goes on.
TEST(ReceiveTurnsTest, TurnsGoToTheConnectionsInRotation) {
  ReceiveTurns turns(With(1));
  Record r;
  std::vector<uint64_t> t(6);
  const char* of[] = {"a", "a", "a", "b", "b", "c"};
  for (int i = 0; i < 6; i++) turns.Enter(t[i], of[i], r.For(i));
  EXPECT_EQ(r.Of(Told::kTurn), std::vector<int>{0});
  EXPECT_EQ(turns.Waiting(), 5u);
  for (int i : {0, 1, 5, 3, 4, 2}) EXPECT_FALSE(turns.Leave(t[i], true));
  EXPECT_EQ(r.Of(Told::kTurn), (std::vector<int>{0, 1, 5, 3, 4, 2}));
  EXPECT_EQ(r.told.size(), 6u);
}

// A connection that holds a turn gets another only while none holding none waits.
TEST(ReceiveTurnsTest, AConnectionHoldingATurnGoesAfterThoseHoldingNone) {
  ReceiveTurns turns(With(2));
  Record r;
  std::vector<uint64_t> t(5);
  const char* of[] = {"a", "a", "a", "b", "a"};
  for (int i = 0; i < 5; i++) turns.Enter(t[i], of[i], r.For(i));
  EXPECT_EQ(r.Of(Told::kTurn), (std::vector<int>{0, 1}));
  for (int i : {0, 3, 1, 2}) EXPECT_FALSE(turns.Leave(t[i], true));
  EXPECT_EQ(r.Of(Told::kTurn), (std::vector<int>{0, 1, 3, 2, 4}));
}

// A call that leaves before its turn is out of the line at once and never told; closing the line
// tells those waiting, then those with a turn, and refuses those that come until it opens again.
TEST(ReceiveTurnsTest, ACallLeavesTheLineAtOnceAndAClosedLineRefuses) {
  ReceiveTurns turns(With(1));
  Record r;
  std::vector<uint64_t> t(4);
  for (int i = 0; i < 4; i++) turns.Enter(t[i], "a", r.For(i));
  EXPECT_TRUE(turns.Leave(t[1], false));
  EXPECT_EQ(turns.Waiting(), 2u);
  EXPECT_FALSE(turns.Leave(t[1], false));
  turns.Close();
  EXPECT_EQ(turns.Waiting(), 0u);
  EXPECT_EQ(r.Of(Told::kClosed), (std::vector<int>{2, 3, 0}));
  uint64_t late = 0;
  turns.Enter(late, "a", r.For(4));
  EXPECT_EQ(r.Of(Told::kClosed), (std::vector<int>{2, 3, 0, 4}));
  // The turn the closed line had is gone with it.
  EXPECT_FALSE(turns.Leave(t[0], true));
  turns.Open();
  uint64_t again = 0;
  turns.Enter(again, "a", r.For(5));
  EXPECT_EQ(r.Of(Told::kTurn), (std::vector<int>{0, 5}));
}

// A turn held past its patience is taken only for another connection's call; its connection then
// goes behind the others, and a slow connection's turn goes at once to another's new call.
TEST(ReceiveTurnsTest, ATurnHeldPastItsPatienceGoesToAnotherConnection) {
  ReceiveTurns turns(With(1, 100ms));
  Record r;
  std::vector<uint64_t> t(5);
  const auto t0 = std::chrono::steady_clock::now();
  turns.Enter(t[0], "silent", r.For(0));
  turns.Enter(t[1], "silent", r.For(1));
  // Only its own connection waits: the turn stays.
  EXPECT_FALSE(Eventually([&] { return !r.Of(Told::kTaken).empty(); }, 300ms));
  turns.Enter(t[2], "good", r.For(2));
  ASSERT_TRUE(Eventually([&] { return r.Of(Told::kTurn).size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(r.Of(Told::kTaken), std::vector<int>{0});
  EXPECT_EQ(r.Of(Told::kTurn), (std::vector<int>{0, 2}));
  // The taken call's late end takes nothing from the others.
  EXPECT_FALSE(turns.Leave(t[0], false));
  EXPECT_FALSE(turns.Leave(t[2], true));
  EXPECT_EQ(r.Of(Told::kTurn), (std::vector<int>{0, 2, 1}));
  // The slow connection's turn goes at once to a good call.
  turns.Enter(t[3], "good", r.For(3));
  EXPECT_EQ(r.Of(Told::kTaken), (std::vector<int>{0, 1}));
  EXPECT_EQ(r.Of(Told::kTurn), (std::vector<int>{0, 2, 1, 3}));
  // One that brings its message is not slow any more: its turn waits out its patience.
  turns.Enter(t[4], "silent", r.For(4));
  EXPECT_FALSE(turns.Leave(t[3], true));
  EXPECT_EQ(r.Of(Told::kTurn), (std::vector<int>{0, 2, 1, 3, 4}));
  EXPECT_FALSE(turns.Leave(t[4], true));
  uint64_t more = 0;
  turns.Enter(more, "silent", r.For(5));
  uint64_t other = 0;
  turns.Enter(other, "good", r.For(6));
  EXPECT_EQ(r.Of(Told::kTaken), (std::vector<int>{0, 1}));
  ASSERT_TRUE(Eventually([&] { return r.Of(Told::kTaken).size() == 3; }));
}

// Where messages take long to come, a turn is taken only after twice the longest of late.
TEST(ReceiveTurnsTest, ThePatienceFollowsWhatMessagesTake) {
  ReceiveTurns turns(With(1, 50ms));
  Record r;
  std::vector<uint64_t> t(3);
  turns.Enter(t[0], "a", r.For(0));
  // A message that takes 300 ms to come.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(turns.Leave(t[0], true));
  const auto t0 = std::chrono::steady_clock::now();
  turns.Enter(t[1], "b", r.For(1));
  turns.Enter(t[2], "c", r.For(2));
  ASSERT_TRUE(Eventually([&] { return r.Of(Told::kTaken).size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_EQ(r.Of(Told::kTurn), (std::vector<int>{0, 1, 2}));
}

// A call whose message has not come within the limit is told so, waiting or receiving.
TEST(ReceiveTurnsTest, ACallPastItsLimitIsToldWhetherItWaitsOrReceives) {
  ReceiveTurns turns(With(1, 60s, 200ms));
  Record r;
  std::vector<uint64_t> t(2);
  const auto t0 = std::chrono::steady_clock::now();
  turns.Enter(t[0], "a", r.For(0));
  turns.Enter(t[1], "a", r.For(1));
  ASSERT_TRUE(Eventually([&] { return r.Of(Told::kLate).size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  // The second may have had the first's turn for the moment before its own limit.
  EXPECT_EQ(r.Of(Told::kTurn).front(), 0);
  EXPECT_EQ(turns.Waiting(), 0u);
  EXPECT_FALSE(turns.Leave(t[0], false));
  EXPECT_FALSE(turns.Leave(t[1], false));
}

}  // namespace
}  // namespace korvex::extension::otlp
