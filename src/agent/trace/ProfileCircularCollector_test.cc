/*
 * Checks the ring through its public methods: which steps survive a wrap, the indexes they keep,
 * and the parents given between Push and Pop. Steps are told apart by the hash passed to Method,
 * so the expected lists read as the order of arrival.
 */
#include "agent/trace/ProfileCircularCollector.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/trace/trace_testing.h"
#include "test/support/ConfigFixture.h"

namespace korvex::agent::trace {
namespace {

using tracetest::Hashes;
using tracetest::Indexes;
using tracetest::Method;

class CircularCollectorTest : public korvex::test::support::ConfigFixture {};

TEST_F(CircularCollectorTest, RingKeepsTheNewestSteps) {
  enum { A = 'A', B, C, D, E, F };
  struct Case {
    std::vector<int32_t> added;
    std::vector<int32_t> steps;
    std::vector<int32_t> indexes;
    std::vector<int32_t> lastTwo;
  } cases[] = {
      {{A, B, C}, {A, B, C}, {0, 1, 2}, {B, C}},
      {{A, B, C, D}, {A, B, C, D}, {0, 1, 2, 3}, {C, D}},
      {{A, B, C, D, E}, {B, C, D, E}, {1, 2, 3, 4}, {D, E}},
      {{A, B, C, D, E, F}, {C, D, E, F}, {2, 3, 4, 5}, {E, F}},
      {{A}, {A}, {0}, {A}},
      {{}, {}, {}, {}},
  };
  // Loaded before the rings are made, because NewProfileCircularCollector reads the configured
  // length at the moment of creation.
  Load("profile_step_max_count=4\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added.size());
    auto ring = NewProfileCircularCollector();
    ASSERT_EQ(ring->BUFFER_LEN, 4);
    for (int32_t h : c.added) ring->Add(Method(h));
    StepList steps = ring->GetSteps();
    EXPECT_EQ(Hashes(steps), c.steps);
    EXPECT_EQ(Indexes(steps), c.indexes);
    EXPECT_EQ(Hashes(ring->GetLastSteps(2)), c.lastTwo);
    EXPECT_EQ(ring->HasStep(), !c.added.empty());
    EXPECT_EQ(ring->GetSplitCount(), 0);
  }
}

TEST_F(CircularCollectorTest, FifthStepOverwritesTheFirstSlot) {
  ProfileCircularCollector ring(4);
  for (int32_t h = 1; h <= 5; h++) ring.AddHeavy(Method(h));
  // The fifth step took the slot of step 1, yet the list starts at 2 and ends at 5, by age and not
  // by slot.
  EXPECT_EQ(Hashes(ring.GetSteps()), (std::vector<int32_t>{2, 3, 4, 5}));
  // Every kind of add takes a slot; none is refused.
  ring.AddTail(Method(6));
  ring.Add(Method(7, 0));
  // Seven adds into four slots leave the last four.
  EXPECT_EQ(Hashes(ring.GetStep4Error()), (std::vector<int32_t>{4, 5, 6, 7}));
}

TEST_F(CircularCollectorTest, PushMakesTheStepTheParentUntilPop) {
  ProfileCircularCollector ring(8);
  auto outer = Method(1);
  ring.Push(outer);
  ring.Add(Method(2));
  ring.Pop(outer);
  ring.Add(Method(3));
  std::vector<int32_t> parents;
  for (const auto& st : ring.GetSteps()) parents.push_back(st->GetParent());
  // The outer step has index 0 and no parent, so the nested step gets parent 0. After the Pop, the
  // third step is back at -1.
  EXPECT_EQ(parents, (std::vector<int32_t>{-1, 0, -1}));
}

// A length of 0 is raised to 1, so the second add overwrites the first.
TEST_F(CircularCollectorTest, RingHasAtLeastOneSlot) {
  ProfileCircularCollector ring(0);
  ring.Add(Method(1));
  ring.Add(Method(2));
  EXPECT_EQ(Hashes(ring.GetSteps()), (std::vector<int32_t>{2}));
}

}  // namespace
}  // namespace korvex::agent::trace
