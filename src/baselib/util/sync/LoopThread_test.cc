#include "baselib/util/sync/LoopThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "baselib/util/queue/RequestQueue.h"
#include "baselib/util/sync/OnceThread.h"
#include "error/Error.h"

namespace korvex::baselib::util::sync {
namespace {

using namespace std::chrono_literals;

// Long enough that a test passing through it has been woken, not timed out.
constexpr auto kForever = std::chrono::hours(1);

// The guard of a thread whose body must not fail.
void Unexpected(std::exception_ptr e) { ADD_FAILURE() << "the body threw: " << ExceptionText(e); }

TEST(LoopThreadTest, RunsItsBodyUntilStoppedThenItsExitOnce) {
  std::atomic<int> iterations{0};
  std::atomic<int> exits{0};
  std::promise<void> third;
  std::thread::id exit_thread;
  std::atomic<bool> current{false};
  LoopThread t(
      [&](LoopThread& self) {
        current = LoopThread::Current() == &self;
        if (++iterations == 3) {
          third.set_value();
          self.Wait(kForever);
        }
      },
      {.Stop = {}, .Failed = Unexpected, .OnExit = [&] {
         exits++;
         exit_thread = std::this_thread::get_id();
       }});
  EXPECT_FALSE(t.Stopping());
  t.Start();
  t.Start();  // a second start does nothing
  third.get_future().wait();
  t.Stop();
  t.Join();
  EXPECT_TRUE(t.Done());
  EXPECT_EQ(exits.load(), 1);
  EXPECT_NE(exit_thread, std::this_thread::get_id());
  EXPECT_EQ(iterations.load(), 3);
  EXPECT_TRUE(current.load());
  EXPECT_EQ(LoopThread::Current(), nullptr);
}

// The stop condition is what the configuration's shutdown or a test injects; a wake makes a
// waiting thread see it at once instead of at the end of its wait.
TEST(LoopThreadTest, InjectedStopConditionEndsAWaitWhenWoken) {
  struct Case {
    const char* name;
    bool wake_all;
  };
  for (const Case& c : {Case{"Wake", false}, Case{"WakeAll", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::promise<bool> waited;
    std::atomic<bool> waiting{false};
    LoopThread t(
        [&](LoopThread& self) {
          waiting = true;
          waited.set_value(self.Wait(kForever));
        },
        {.Stop = [&] { return stop.load(); }, .Failed = Unexpected, .OnExit = {}});
    t.Start();
    while (!waiting.load()) std::this_thread::yield();
    auto result = waited.get_future();
    // A wake while the condition does not hold leaves the thread waiting.
    t.Wake();
    EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
    stop = true;
    if (c.wake_all) {
      LoopThread::WakeAll();
    } else {
      t.Wake();
    }
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    t.Join();
    EXPECT_TRUE(t.Done());
    EXPECT_TRUE(t.Stopping());
  }
}

// A wake action may start a loop thread (a thread woken inside a wait may be the one creating the
// configuration, which starts its reloader): WakeAll holds no lock of its own while it wakes.
TEST(LoopThreadTest, WakeActionMayStartALoopThread) {
  const auto wait = [](LoopThread& self) { (void)self.Wait(kForever); };
  LoopThread started(wait, LoopThread::Options::Guarded(Unexpected));
  LoopThread waker(wait, LoopThread::Options::Guarded(Unexpected));
  std::promise<bool> start;
  waker.OnWake([&] {
    if (started.Start()) start.set_value(true);
  });
  ASSERT_TRUE(waker.Start());
  std::thread all([] { LoopThread::WakeAll(); });
  auto result = start.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  all.join();
  started.Stop();
  started.Join();
  waker.Stop();
  waker.Join();
}

TEST(LoopThreadTest, ConditionHoldingAtStartRunsNoIteration) {
  std::atomic<int> iterations{0};
  std::promise<void> exited;
  LoopThread t(
      [&](LoopThread&) { iterations++; },
      {.Stop = [] { return true; }, .Failed = Unexpected, .OnExit = [&] { exited.set_value(); }});
  t.Start();
  exited.get_future().wait();
  t.Join();
  EXPECT_EQ(iterations.load(), 0);
}

TEST(LoopThreadTest, AFailedIterationGoesToTheGuardAndTheLoopGoesOn) {
  std::vector<std::string> failures;
  std::atomic<int> iterations{0};
  LoopThread t(
      [&](LoopThread& self) {
        const int n = ++iterations;
        if (n == 1) throw std::runtime_error("first");
        if (n == 2) throw 7;
        self.Stop();
      },
      {.Stop = {},
       .Failed = [&](std::exception_ptr e) { failures.push_back(ExceptionText(e)); },
       .OnExit = [] { throw std::runtime_error("exit"); }});
  t.Start();
  t.Join();
  EXPECT_EQ(iterations.load(), 3);
  EXPECT_EQ(failures, (std::vector<std::string>{"first", "unknown exception", "exit"}));
  EXPECT_TRUE(t.Done());
}

TEST(LoopThreadTest, WaitRunsItsTimeUnlessStopping) {
  std::promise<std::pair<bool, std::chrono::steady_clock::duration>> first;
  std::promise<bool> after_stop;
  LoopThread t(
      [&](LoopThread& self) {
        const auto start = std::chrono::steady_clock::now();
        const bool full = self.Wait(30ms);
        first.set_value({full, std::chrono::steady_clock::now() - start});
        self.Stop();
        after_stop.set_value(self.WaitMillis(3600000));
      },
      LoopThread::Options::Guarded(Unexpected));
  t.Start();
  const auto [full, took] = first.get_future().get();
  EXPECT_TRUE(full);
  EXPECT_GE(took, 30ms);
  EXPECT_FALSE(after_stop.get_future().get());
  t.Join();
}

// A wait planned from what a wake announces ends at the wake, also one that came between noting
// Wakes() and starting to wait; a stop or a holding stop condition still gives false.
TEST(LoopThreadTest, WaitUntilWokenEndsAtAWakeAfterTheNotedCount) {
  enum class Act { kWakeBefore, kWakeDuring, kStopDuring, kConditionDuring, kPastDeadline };
  struct Case {
    const char* name;
    Act act;
    bool result;
  } cases[] = {
      {"a wake before the wait", Act::kWakeBefore, true},
      {"a wake during the wait", Act::kWakeDuring, true},
      {"a stop", Act::kStopDuring, false},
      {"the stop condition and a wake", Act::kConditionDuring, false},
      {"a deadline already passed", Act::kPastDeadline, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> condition{false};
    std::promise<uint64_t> noted;
    std::promise<void> go;
    std::promise<bool> waited;
    LoopThread t(
        [&](LoopThread& self) {
          const uint64_t seen = self.Wakes();
          noted.set_value(seen);
          go.get_future().wait();
          const auto deadline = c.act == Act::kPastDeadline
                                    ? std::chrono::system_clock::now() - 1s
                                    : std::chrono::system_clock::now() + kForever;
          waited.set_value(self.WaitUntilWoken(deadline, seen));
          self.Stop();
        },
        {.Stop = [&] { return condition.load(); }, .Failed = Unexpected, .OnExit = {}});
    t.Start();
    const uint64_t seen = noted.get_future().get();
    if (c.act == Act::kWakeBefore) t.Wake();
    EXPECT_EQ(t.Wakes(), seen + (c.act == Act::kWakeBefore ? 1 : 0));
    go.set_value();
    auto result = waited.get_future();
    if (c.act == Act::kWakeDuring || c.act == Act::kStopDuring || c.act == Act::kConditionDuring) {
      // Still waiting: no wake has come.
      EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
    }
    if (c.act == Act::kWakeDuring) t.Wake();
    if (c.act == Act::kStopDuring) t.Stop();
    if (c.act == Act::kConditionDuring) {
      condition = true;
      t.Wake();
    }
    EXPECT_EQ(result.get(), c.result);
    t.Join();
  }
}

// A thread that waits on its queue instead of its own wait is woken through its wake action.
TEST(LoopThreadTest, StopEndsAQueueWaitThroughTheWakeAction) {
  queue::RequestQueue<std::shared_ptr<int>> q(10);
  std::atomic<int> taken{0};
  std::unique_ptr<LoopThread> t;
  t = std::make_unique<LoopThread>(
      [&](LoopThread& self) {
        if (q.GetWait(3600000, [&] { return self.Stopping(); })) taken++;
      },
      LoopThread::Options::Guarded(Unexpected));
  t->OnWake([&] { q.Notify(); });
  t->Start();
  ASSERT_TRUE(q.Put(std::make_shared<int>(1)));
  while (taken.load() < 1) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  t.reset();  // stops and joins
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(taken.load(), 1);
}

// Once the thread has ended, its wake actions run no more: the queue they notify may be gone (a
// handler whose thread was stopped and joined is destroyed after the queue it took requests from).
TEST(LoopThreadTest, AnEndedThreadRunsNoWakeAction) {
  queue::RequestQueue<std::shared_ptr<int>> q(10);
  std::atomic<int> actions{0};
  auto t = std::make_unique<LoopThread>(
      [&](LoopThread& self) { (void)q.GetWait(3600000, [&] { return self.Stopping(); }); },
      LoopThread::Options::Guarded(Unexpected));
  t->OnWake([&] {
    actions++;
    q.Notify();
  });
  ASSERT_TRUE(t->Start());
  t->Stop();
  t->Join();
  const int at_stop = actions.load();
  t->Wake();
  LoopThread::WakeAll();
  t->Stop();
  t.reset();
  EXPECT_EQ(actions.load(), at_stop);
}

// Set on the thread whose wake is held between its look at the thread and the actions after it.
thread_local bool hold_wake = false;

// Polls until done holds or `limit` passes; whether it held.
template <class Done>
bool Within(std::chrono::milliseconds limit, Done done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A wake under way when the thread ends (a reload's WakeAll as its owner stops it): once the
// owner sees the thread done and resets the queue its actions notify, no action of that wake is
// still to run.
TEST(LoopThreadTest, AThreadIsDoneOnlyOnceTheWakesUnderWayHaveRunTheirActions) {
  std::atomic<bool> exited{false};
  std::atomic<bool> reset{false};  // the queue is gone
  std::atomic<bool> notified_after_reset{false};
  std::promise<void> waking;
  LoopThread t([](LoopThread& self) { (void)self.Wait(kForever); },
               {.Stop = {}, .Failed = Unexpected, .OnExit = [&] { exited = true; }});
  t.OnWake([&] {
    if (!hold_wake) return;
    waking.set_value();
    // The thread ends meanwhile; its owner resets the queue as soon as it sees it done.
    ASSERT_TRUE(Within(10s, [&] { return exited.load(); }));
    if (Within(200ms, [&] { return t.Done(); })) {
      ASSERT_TRUE(Within(10s, [&] { return reset.load(); }));
    }
  });
  t.OnWake([&] {
    if (reset) notified_after_reset = true;
  });
  ASSERT_TRUE(t.Start());
  std::thread waker([&] {
    hold_wake = true;
    t.Wake();
  });
  waking.get_future().wait();
  t.Stop();
  ASSERT_TRUE(Within(10s, [&] { return t.Done(); }));
  reset = true;
  waker.join();
  EXPECT_FALSE(notified_after_reset);
}

// A thread whose failures would go nowhere is refused when it is made, not when it fails.
TEST(LoopThreadTest, AThreadWithoutAGuardIsRefused) {
  const auto body = [](LoopThread&) {};
  EXPECT_THROW(LoopThread(body, {}), Error);
  EXPECT_THROW(LoopThread(body, {.Stop = [] { return true; }, .Failed = {}, .OnExit = {}}), Error);
  EXPECT_THROW(OnceThread(body, {}), Error);
}

}  // namespace
}  // namespace korvex::baselib::util::sync
