#include "baselib/util/sync/OnceThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "error/Error.h"

namespace korvex::baselib::util::sync {
namespace {

// The boot and the listeners run once: a body that returns, throws or is stopped in its wait
// ends the thread, whose exit runs once; a throw goes to the guard and never runs the body again.
TEST(OnceThreadTest, RunsItsBodyOnceWhateverEndsIt) {
  enum class End { kReturns, kThrows, kStoppedInItsWait, kStoppedBeforeTheStart };
  struct Case {
    const char* name;
    End end;
    int runs;
    std::vector<std::string> failures;
  } cases[] = {
      {"returns", End::kReturns, 1, {}},
      {"throws", End::kThrows, 1, {"listen failed"}},
      {"stopped in its wait", End::kStoppedInItsWait, 1, {}},
      {"stopped before the start", End::kStoppedBeforeTheStart, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    std::atomic<int> exits{0};
    std::vector<std::string> failures;  // written on the thread, read after Join
    std::promise<void> waiting;
    OnceThread t(
        [&](LoopThread& self) {
          ++runs;
          if (c.end == End::kThrows) throw std::runtime_error("listen failed");
          if (c.end == End::kStoppedInItsWait) {
            waiting.set_value();
            EXPECT_FALSE(self.Wait(std::chrono::hours(1)));
          }
        },
        {.Stop = {},
         .Failed = [&](std::exception_ptr e) { failures.push_back(ExceptionText(e)); },
         .OnExit = [&] { ++exits; }});
    if (c.end == End::kStoppedBeforeTheStart) t.Stop();
    ASSERT_TRUE(t.Start());
    if (c.end == End::kStoppedInItsWait) {
      waiting.get_future().wait();
      t.Stop();
    }
    t.Join();
    EXPECT_TRUE(t.Done());
    EXPECT_EQ(runs.load(), c.runs);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(failures, c.failures);
    EXPECT_FALSE(t.Start());  // it never runs again
  }
}

}  // namespace
}  // namespace korvex::baselib::util::sync
