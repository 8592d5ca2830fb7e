/*
 * Checks the observer registry through its public calls: replacement under one name, a throwing
 * observer, and registration while another thread runs passes. Registered observers stay for the
 * process's life, so those of one test also run in the passes of the next.
 */
#include "lang/conf/conf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace korvex::lang::conf {
namespace {

struct Counter : Runnable {
  std::atomic<int> runs{0};
  bool fail = false;
  void Run() override {
    ++runs;
    if (fail) throw std::runtime_error("observer failed");
  }
};

// The registry is process-wide; each test uses names of its own.
TEST(ConfObserverTest, SameNameReplaces) {
  auto a = std::make_shared<Counter>();
  auto b = std::make_shared<Counter>();
  AddConfObserver("replace", a);
  AddConfObserver("replace", b);
  RunConfObserver();
  EXPECT_EQ(a->runs, 0);
  EXPECT_EQ(b->runs, 1);
}

TEST(ConfObserverTest, FailureEndsThePassAndIsContained) {
  auto bad = std::make_shared<Counter>();
  bad->fail = true;
  AddConfObserver("failing", bad);
  EXPECT_NO_THROW(RunConfObserver());
  EXPECT_EQ(bad->runs, 1);
  // Left throwing, this observer would end later passes too, and the concurrent test could find
  // some of its counters never run.
  bad->fail = false;
  RunConfObserver();
  EXPECT_EQ(bad->runs, 2);
}

TEST(ConfObserverTest, RegistrationDuringPasses) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    while (!done) RunConfObserver();
  });
  std::vector<std::shared_ptr<Counter>> added;
  for (int i = 0; i < 50; ++i) {
    added.push_back(std::make_shared<Counter>());
    AddConfObserver("concurrent-" + std::to_string(i), added.back());
  }
  done = true;
  runner.join();
  // The runner may stop before it sees the last registrations; this pass gives each counter its
  // one sure run.
  RunConfObserver();
  for (auto& c : added) EXPECT_GE(c->runs, 1);
}

}  // namespace
}  // namespace korvex::lang::conf
