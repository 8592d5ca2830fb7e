/*
 * Exercises the job limit, joining, the guard and the refusal of missing guards. Promises and
 * shared futures hold jobs at known points, so the counts are checked while the jobs are surely
 * running. Results written by jobs are read after Join(), which returns once no job runs and the
 * threads are joined.
 */
#include "baselib/util/sync/Workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "error/Error.h"

namespace korvex::baselib::util::sync {
namespace {

// The guard of workers whose jobs must not fail.
void NoJobFails(std::exception_ptr e) { ADD_FAILURE() << "a job threw: " << ExceptionText(e); }

TEST(WorkersTest, RefusesBeyondItsLimitUntilAJobEnds) {
  Workers w({.Limit = 2, .Failed = NoJobFails});
  std::promise<void> release_first;
  std::shared_future<void> first_released = release_first.get_future().share();
  std::promise<void> release_second;
  std::shared_future<void> second_released = release_second.get_future().share();
  std::promise<void> first_ended;
  ASSERT_TRUE(w.Spawn([&] {
    first_released.wait();
    first_ended.set_value();
  }));
  ASSERT_TRUE(w.Spawn([&] { second_released.wait(); }));
  EXPECT_EQ(w.Running(), 2u);
  bool ran = false;
  EXPECT_FALSE(w.Spawn([&] { ran = true; }));

  release_first.set_value();
  first_ended.get_future().wait();
  // The slot frees as the job's thread leaves it; a new job then fits, the refused one never ran.
  std::atomic<bool> third{false};
  while (!w.Spawn([&] { third = true; })) std::this_thread::yield();
  release_second.set_value();
  w.Join();
  EXPECT_TRUE(third.load());
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.Running(), 0u);
}

TEST(WorkersTest, JoinWaitsForJobsTheJobsSpawn) {
  Workers w({.Limit = 4, .Failed = NoJobFails});
  std::atomic<int> done{0};
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  ASSERT_TRUE(w.Spawn([&] {
    // A served client starting its second copy direction.
    EXPECT_TRUE(w.Spawn([&] {
      started.wait();
      ++done;
    }));
    ++done;
  }));
  go.set_value();
  w.Join();
  EXPECT_EQ(done.load(), 2);
}

TEST(WorkersTest, AFailedJobGoesToTheGuardAndFreesItsSlot) {
  std::vector<std::string> failures;
  std::mutex mu;
  Workers w({.Limit = 1, .Failed = [&](std::exception_ptr e) {
               std::lock_guard lock(mu);
               failures.push_back(ExceptionText(e));
             }});
  ASSERT_TRUE(w.Spawn([] { throw std::runtime_error("short read"); }));
  w.Join();
  // With a limit of 1, this succeeds only if the job that threw gave its slot back.
  ASSERT_TRUE(w.Spawn([] {}));
  w.Join();
  EXPECT_EQ(failures, std::vector<std::string>{"short read"});
}

TEST(WorkersTest, WorkersWithoutAGuardAreRefused) {
  EXPECT_THROW(Workers({.Limit = 1, .Failed = {}}), Error);
}

}  // namespace
}  // namespace korvex::baselib::util::sync
