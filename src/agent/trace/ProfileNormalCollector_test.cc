/*
 * Checks which steps the default collector keeps, how it numbers them and in what order it gives
 * them back. Each test loads a configuration, makes a fresh collector from it, feeds it made-up
 * steps and reads back the result, so no count or index carries over from one test to the next.
 * The hash given to a step tells which ones survived; the indexes and parents show how they were
 * numbered. Tests that check the collector's own numbering use the PHP type, as GetSteps keeps the
 * indexes there.
 */
#include "agent/trace/ProfileNormalCollector.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <string>
#include <vector>

#include "agent/trace/trace_testing.h"
#include "baselib/lang/AppType.h"
#include "test/support/ConfigFixture.h"

namespace korvex::agent::trace {
namespace {

using tracetest::Hashes;
using tracetest::Indexes;
using tracetest::Method;
using tracetest::Numbered;
namespace lang = korvex::baselib::lang;
namespace step = korvex::baselib::lang::step;

class NormalCollectorTest : public korvex::test::support::ConfigFixture {
 protected:
  // A collector with the limits of the configuration text (keys of the PHP type begin
  // "korvex.").
  std::unique_ptr<ProfileNormalCollector> Collector(const char* conf = "", int type = 3) {
    // The load comes first: the collector takes its limits and application type from the
    // configuration as it is made.
    Load(conf, type);
    return NewProfileNormalCollector();
  }
};

TEST_F(NormalCollectorTest, FastStepsBeyondTheNormalCountAreDropped) {
  auto c = Collector();
  for (int i = 0; i < 1500; i++) c->Add(Method(i));
  StepList steps = c->GetSteps();
  ASSERT_EQ(steps.size(), 800u);
  std::vector<int32_t> want(800);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(Hashes(steps), want);
  EXPECT_EQ(Indexes(steps), want);
}

// With 800 held, Add still keeps a step of 100 ms or more. At 1000 it refuses even one of 5000 ms,
// while AddHeavy keeps a step of 0 ms until 1024 are held.
TEST_F(NormalCollectorTest, HeavyAndMaximumCounts) {
  struct Case {
    const char* name;
    int fill;    // slow steps added first, so that this many are kept
    bool heavy;  // AddHeavy rather than Add
    int32_t elapsed;
    size_t keptAfter;
  } cases[] = {
      {"slow step past the normal count", 800, false, 150, 801},
      {"fast step past the normal count", 800, false, 50, 800},
      {"exactly the heavy time", 800, false, 100, 801},
      {"5 s step at the heavy count", 1000, false, 5000, 1000},
      {"error step at the heavy count", 1000, true, 0, 1001},
      {"error step one short of the maximum", 1023, true, 0, 1024},
      {"error step at the maximum", 1024, true, 0, 1024},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Collector();
    // AddHeavy can reach each fill here. Add would stop at 1000 even for 150 ms steps, and the
    // 1023 and 1024 cases would start short.
    for (int i = 0; i < k.fill; i++) c->AddHeavy(Method(i, 150));
    ASSERT_EQ(c->GetSteps().size(), static_cast<size_t>(k.fill));
    if (k.heavy) {
      c->AddHeavy(Method(-1, k.elapsed));
    } else {
      c->Add(Method(-1, k.elapsed));
    }
    EXPECT_EQ(c->GetSteps().size(), k.keptAfter);
  }
}

// The steps are all fast, so only the normal count can hold them back: 1000 kept of 1500 means
// that the 2000 asked for was cut to the heavy count.
TEST_F(NormalCollectorTest, NormalCountIsClampedToTheHeavyCount) {
  auto c = Collector("profile_step_normal_count=2000\n");
  for (int i = 0; i < 1500; i++) c->Add(Method(i));
  EXPECT_EQ(c->GetSteps().size(), 1000u);
}

// PHP compares indexes first: the step with index 5 comes last although it started earliest, at
// 10, and the two with index 3 follow their starts, 20 then 30. Python ignores the indexes 7 and
// 9, sorts by start and numbers the steps 0 and 1.
TEST_F(NormalCollectorTest, OrderByApplicationType) {
  struct Step {
    int32_t index;  // -1: the collector numbers it
    int32_t start;
  };
  struct Case {
    const char* name;
    int type;
    std::vector<Step> in;
    std::vector<int32_t> starts;   // of GetSteps, in order
    std::vector<int32_t> indexes;  // of GetSteps, in order
  } cases[] = {
      {"PHP: by index, then start; indexes kept",
       lang::APP_TYPE_PHP,
       {{5, 10}, {3, 30}, {3, 20}},
       {20, 30, 10},
       {3, 3, 5}},
      {"OTEL as PHP", lang::APP_TYPE_OTEL, {{5, 10}, {3, 30}, {3, 20}}, {20, 30, 10}, {3, 3, 5}},
      {"Python: by start, renumbered",
       lang::APP_TYPE_PYTHON,
       {{-1, 30}, {-1, 10}, {-1, 20}},
       {10, 20, 30},
       {0, 1, 2}},
      {"Python renumbers probe indexes too",
       lang::APP_TYPE_PYTHON,
       {{7, 30}, {9, 10}},
       {10, 30},
       {0, 1}},
      // Steps already in order keep it, and are still renumbered.
      {"PHP in order", lang::APP_TYPE_PHP, {{3, 20}, {3, 30}, {5, 10}}, {20, 30, 10}, {3, 3, 5}},
      {"Python in order",
       lang::APP_TYPE_PYTHON,
       {{7, 10}, {9, 10}, {4, 20}},
       {10, 10, 20},
       {0, 1, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Collector("", k.type);
    for (const Step& s : k.in) {
      c->Add(s.index < 0 ? Method(0, 0, s.start) : Numbered(0, s.index, 0, s.start));
    }
    StepList steps = c->GetSteps();
    std::vector<int32_t> starts;
    for (const auto& st : steps) starts.push_back(st->GetStartTime());
    EXPECT_EQ(starts, k.starts);
    EXPECT_EQ(Indexes(steps), k.indexes);
  }
}

TEST_F(NormalCollectorTest, NumberingAfterAProbeNumberedStep) {
  // A type that renumbers, such as Python, would turn 0, 41, 42, 43 into 0 to 3 in GetSteps and
  // hide the numbering tested here.
  auto c = Collector("", lang::APP_TYPE_PHP);
  c->Add(Method(1));           // index 0, parent -1
  c->Add(Numbered(2, 41, 7));  // keeps 41 and 7
  auto withStack = Method(3);  // a method step that carries a stack
  withStack->Stack = {11, 12};
  withStack->SetTrue(step::FLAG_HAS_STACK);
  c->Add(withStack);
  c->Add(Method(4));
  StepList steps = c->GetSteps();
  ASSERT_EQ(steps.size(), 4u);
  // The collector counts on from the probe's number, 41 to 42 and 43, but does not take over its
  // parent 7: the later steps get -1.
  EXPECT_EQ(Indexes(steps), (std::vector<int32_t>{0, 41, 42, 43}));
  std::vector<int32_t> parents;
  for (const auto& st : steps) parents.push_back(st->GetParent());
  EXPECT_EQ(parents, (std::vector<int32_t>{-1, 7, -1, -1}));
  EXPECT_FALSE(withStack->IsTrue(step::FLAG_ALREADY_SET_INDEX));

  // The probe's number is any 32-bit value: the next one wraps rather than overflows.
  c->Add(Numbered(5, INT32_MAX, 0));
  auto next = Method(6);
  c->Add(next);
  // Read from the step itself, as GetSteps would sort this lowest index to the front.
  EXPECT_EQ(next->Index, INT32_MIN);
}

TEST_F(NormalCollectorTest, DroppedStepConsumesNoIndex) {
  auto c = Collector("korvex.profile_step_normal_count=2\n", lang::APP_TYPE_PHP);
  c->Add(Method(1));
  c->Add(Method(2));
  c->Add(Method(3));       // dropped, untouched
  c->Add(Method(4, 150));  // heavy: kept with the next index
  // Had the dropped step used up an index, step 4 would show 3 here instead of 2.
  EXPECT_EQ(Indexes(c->GetSteps()), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(Hashes(c->GetSteps()), (std::vector<int32_t>{1, 2, 4}));
}

TEST_F(NormalCollectorTest, LastStepsForAnErrorSnapshot) {
  struct Case {
    int held;
    std::vector<int32_t> want;
  } cases[] = {{0, {}}, {3, {0, 1, 2}}, {900, {895, 896, 897, 898, 899}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.held);
    // The normal count is raised so that all 900 fast steps are kept; at the default 800 the last
    // five would be 795 to 799.
    auto c = Collector("profile_step_normal_count=1000\n");
    for (int i = 0; i < k.held; i++) c->Add(Method(i));
    EXPECT_EQ(Hashes(c->GetStep4Error()), k.want);
    EXPECT_EQ(c->HasStep(), k.held > 0);
  }
}

TEST_F(NormalCollectorTest, AppendAddsEachStep) {
  auto c = Collector();
  c->Append({});
  EXPECT_FALSE(c->HasStep());
  c->Append({Method(1), Method(2)});
  EXPECT_EQ(Hashes(c->GetSteps()), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(c->GetSplitCount(), 0);
  EXPECT_TRUE(c->IsReal());
}

TEST_F(NormalCollectorTest, PushNestsStepsUntilPop) {
  auto c = Collector("korvex.profile_step_normal_count=3\n", lang::APP_TYPE_PHP);
  auto outer = Method(1);
  c->Push(outer);            // slot 0, index 0, parent -1
  c->Add(Method(2));         // nested: parent 0
  c->Pop(outer);             // back to parent -1
  c->Add(Method(3));         // parent -1
  auto late = Method(4, 0);  // beyond the normal count: marked dropped
  c->Push(late);
  EXPECT_TRUE(late->GetDrop());
  late->Elapsed = 200;  // it turned out slow: Pop keeps it
  // Pop judges the step again by its elapsed time now: 200 ms is above the heavy time of 100, and
  // three held steps are far below the heavy count.
  c->Pop(late);
  StepList steps = c->GetSteps();
  EXPECT_EQ(Hashes(steps), (std::vector<int32_t>{1, 2, 3, 4}));
  std::vector<int32_t> parents;
  for (const auto& st : steps) parents.push_back(st->GetParent());
  EXPECT_EQ(parents, (std::vector<int32_t>{-1, 0, -1, -1}));
}

}  // namespace
}  // namespace korvex::agent::trace
