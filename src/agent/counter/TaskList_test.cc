/*
 * Checks the choice, order and making of counter tasks without running a whole counter cycle.
 * TaskKinds is compared with fixed lists, BuildTaskList is driven by a recording factory, and
 * DefaultTaskFactory is tested for its side effect on the stack requester. The last test runs the
 * shared-memory task under a configuration that turns it off. Application types are given as bare
 * numbers, so a change in their values shows up here.
 */
#include "agent/counter/TaskList.h"

#include <gtest/gtest.h>

#include "test/support/ConfigFixture.h"
#include "test/support/TestLogHome.h"

namespace korvex::agent::counter {
namespace {

using K = TaskKind;

TEST(TaskListTest, KindsInOrderByTypeAndMode) {
  const std::vector<K> common = {K::Transaction, K::ActiveTranCount, K::RealtimeUser, K::Httpc,
                                 K::Sql,         K::AgentInfo,       K::Proc,         K::HeapMem,
                                 K::PackVersion};
  // The tail holds only what follows the common kinds, so a row shows just what the type and the
  // mode change.
  struct Case {
    int16_t type;
    bool micro;
    std::vector<K> tail;
  };
  const Case cases[] = {
      {1, false, {K::SystemPerf, K::AppCtxStat}},
      {1, true, {K::SystemPerfKube, K::AppCtxStat}},
      {3, false, {K::SystemPerf, K::ActiveStatsForPython, K::DbPoolForPython, K::AppCtxStat}},
      {4, false, {K::SystemPerf, K::ActiveStatShm, K::AppCtxStat}},
      {8, true, {K::SystemPerfKube, K::ActiveStatsForPython, K::AppCtxStat}},
      {20, false, {K::SystemPerf, K::AppCtxStat}},  // partner types get nothing at 11
      {23, false, {K::SystemPerf, K::AppCtxStat}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " micro " << c.micro);
    std::vector<K> want = common;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(TaskKinds(c.type, c.micro), want);
  }
}

TEST(TaskListTest, BuiltOnceInOrderLeavingOutWhatTheFactoryDoesNotMake) {
  // Carries the kind it was made for, so the test can tell which request a kept task came from.
  struct Marker final : Task {
    explicit Marker(K k) : kind(k) {}
    void process(korvex::baselib::lang::pack::CounterPack1&) override {}
    std::string_view Name() const override { return "Marker"; }
    K kind;
  };
  std::vector<K> asked;
  // Two kinds with others between them are made and the rest refused, which shows that every kind
  // is asked for and that the kept ones stay in order.
  const auto tasks = BuildTaskList(3, false, [&](K k) -> std::unique_ptr<Task> {
    asked.push_back(k);
    if (k == K::Sql || k == K::DbPoolForPython) return std::make_unique<Marker>(k);
    return nullptr;
  });
  EXPECT_EQ(asked, TaskKinds(3, false));
  ASSERT_EQ(tasks.size(), 2u);
  // The cast holds because the factory makes nothing but Marker.
  EXPECT_EQ(static_cast<Marker*>(tasks[0].get())->kind, K::Sql);
  EXPECT_EQ(static_cast<Marker*>(tasks[1].get())->kind, K::DbPoolForPython);
}

TEST(TaskListTest, TheActiveTaskStartsTheStackRequesterExceptForPhpAndGo) {
  for (const int16_t type : {1, 2, 3, 4, 7, 8, 21, 23}) {
    SCOPED_TRACE(type);
    // Counted afresh for each type, so a start for one cannot hide a missing start for another.
    int started = 0;
    TaskContext ctx;
    ctx.StartStackRequester = [&started] { ++started; };
    (void)DefaultTaskFactory(ctx, type)(K::Transaction);
    // Making another kind must leave the requester alone.
    EXPECT_EQ(started, 0);
    EXPECT_NE(DefaultTaskFactory(ctx, type)(K::ActiveTranCount), nullptr);
    // Types 21 and 23 are held back along with 4 and 8, so the factory's group checks are covered
    // and not just the exact types.
    const bool asks = type != 4 && type != 21 && type != 8 && type != 23;
    EXPECT_EQ(started, asks ? 1 : 0);
  }
}

class ShmTaskTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    // The log's home first: the cycle tests of this program read the log written there.
    korvex::test::support::UseProgramLogHome();
    ConfigFixture::SetUp();
  }
};

// The PHP type gets the shared-memory task; switched off here, its reader touches no IPC key.
TEST_F(ShmTaskTest, ThePhpTypeGetsTheSharedMemoryTask) {
  (void)Load("korvex.shm_enabled=false", 4);
  // An empty context is enough, because this kind is made without it.
  TaskContext ctx;
  auto task = DefaultTaskFactory(ctx, 4)(K::ActiveStatShm);
  ASSERT_NE(task, nullptr);
  auto p = korvex::baselib::lang::pack::NewCounterPack1();
  // Non-zero values let the final check notice a task that clears the vector or fills it with
  // zeros.
  p->ActiveStat = {7, 7, 7, 7, 7};
  task->process(*p);
  EXPECT_EQ(p->ActiveStat, (std::vector<int16_t>(5, 7))) << "untouched while switched off";
}

}  // namespace
}  // namespace korvex::agent::counter
