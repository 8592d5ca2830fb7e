#include "baselib/util/queue/QueueWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvex::baselib::util::queue {
namespace {

using namespace std::chrono_literals;
using Element = std::shared_ptr<int>;

// Long enough (ms) that a step that ends has been woken, not timed out.
constexpr int64_t kWaitForever = 3600000;

// What the work saw, step by step, with a wait for the steps to come.
class Steps {
 public:
  void Add(const std::vector<Element>& taken) {
    {
      std::lock_guard lock(mu_);
      std::vector<int>& step = steps_.emplace_back();
      for (const Element& e : taken) step.push_back(*e);
    }
    cv_.notify_all();
  }
  // The steps once there are at least n (or after 5 s).
  std::vector<std::vector<int>> AtLeast(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return steps_.size() >= n; });
    return steps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<int>> steps_;
};

QueueWorker<Element>::Options Opts(size_t take_most) {
  return {.Capacity = 100,
          .TakeMost = take_most,
          .Loop = {.Stop = {}, .Failed = [](std::exception_ptr) {}, .OnExit = {}}};
}

TEST(QueueWorkerTest, TheThreadWorksBatchesInQueueOrderAndStepsEmptyWhenAWaitEndsEmpty) {
  Steps steps;
  QueueWorker<Element> w(
      Opts(2), [] { return int64_t{20}; },
      [&](std::vector<Element>& taken, int64_t wait) {
        EXPECT_EQ(wait, 20);
        steps.Add(taken);
      });
  for (int i = 1; i <= 5; i++) ASSERT_TRUE(w.Queue.Put(std::make_shared<int>(i)));
  w.Start();
  EXPECT_TRUE(w.Running());
  const auto got = steps.AtLeast(4);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], (std::vector<int>{1, 2}));
  EXPECT_EQ(got[1], (std::vector<int>{3, 4}));
  EXPECT_EQ(got[2], (std::vector<int>{5}));
  EXPECT_TRUE(got[3].empty());
  w.Stop();
  w.Join();
  EXPECT_FALSE(w.Running());
}

// A reload of the configuration wakes every loop thread: work that reads it must not sleep on.
TEST(QueueWorkerTest, AWakeOfTheThreadEndsItsWait) {
  Steps steps;
  QueueWorker<Element> w(
      Opts(1), [] { return kWaitForever; },
      [&](std::vector<Element>& taken, int64_t) { steps.Add(taken); });
  w.Start();
  sync::LoopThread::WakeAll();
  const auto got = steps.AtLeast(1);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].empty());
}

TEST(QueueWorkerTest, AFailedStepIsGuardedAndTheNextGoesOn) {
  Steps steps;
  int failed = 0;
  QueueWorker<Element>::Options o = Opts(1);
  o.Loop.Failed = [&](std::exception_ptr) { failed++; };
  QueueWorker<Element> w(
      std::move(o), [] { return kWaitForever; },
      [&](std::vector<Element>& taken, int64_t) {
        if (!taken.empty() && *taken[0] == 1) throw std::runtime_error("bad element");
        steps.Add(taken);
      });
  ASSERT_TRUE(w.Queue.Put(std::make_shared<int>(1)));
  ASSERT_TRUE(w.Queue.Put(std::make_shared<int>(2)));
  // On the caller's thread as on the worker's.
  w.Step(0);
  EXPECT_EQ(failed, 1);
  w.Start();
  EXPECT_EQ(steps.AtLeast(1).at(0), (std::vector<int>{2}));
}

TEST(QueueWorkerTest, WhatIsQueuedAtTheStopIsNotWorked) {
  Steps steps;
  std::atomic<bool> stop{false};
  QueueWorker<Element>::Options o = Opts(1);
  o.Loop.Stop = [&] { return stop.load(); };
  QueueWorker<Element> w(
      std::move(o), [] { return kWaitForever; },
      [&](std::vector<Element>& taken, int64_t) { steps.Add(taken); });
  w.Start();
  stop = true;
  ASSERT_TRUE(w.Queue.Put(std::make_shared<int>(1)));
  sync::LoopThread::WakeAll();
  w.Join();
  EXPECT_FALSE(w.Running());
  EXPECT_TRUE(steps.AtLeast(0).empty());
}

// The exit action takes what the thread has not worked, in queue order, and nothing it worked;
// the queue then refuses.
TEST(QueueWorkerTest, TheExitActionTakesWhatTheThreadLeftUnworked) {
  struct Case {
    const char* name;
    bool fail;  // the first step's work stops the thread and throws
    std::vector<std::vector<int>> worked;
    std::vector<int> left;
  } cases[] = {
      {"taken as the thread stops", false, {}, {1, 2}},
      {"after a failed step", true, {{1}}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Steps steps;
    std::atomic<bool> stop{false};
    std::vector<Element> left;
    QueueWorker<Element>* self = nullptr;
    QueueWorker<Element>::Options o = Opts(1);
    o.Loop.Stop = [&] { return stop.load(); };
    o.Loop.OnExit = [&] { self->TakeLeft(left); };
    QueueWorker<Element> w(
        std::move(o),
        [&] {
          // The stop comes while the step takes.
          if (!c.fail) stop = true;
          return int64_t{0};
        },
        [&](std::vector<Element>& taken, int64_t) {
          steps.Add(taken);
          stop = true;
          if (c.fail) throw std::runtime_error("failed step");
        });
    self = &w;
    ASSERT_TRUE(w.Queue.Put(std::make_shared<int>(1)));
    ASSERT_TRUE(w.Queue.Put(std::make_shared<int>(2)));
    w.Start();
    w.Join();
    EXPECT_EQ(steps.AtLeast(c.worked.size()), c.worked);
    std::vector<int> got;
    for (const Element& e : left) got.push_back(*e);
    EXPECT_EQ(got, c.left);
    EXPECT_FALSE(w.Queue.Put(std::make_shared<int>(3)));
  }
}

}  // namespace
}  // namespace korvex::baselib::util::queue
