#include "agent/counter/CounterCycle.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "baselib/lang/AppType.h"
#include "baselib/util/dateutil/dateutil.h"
#include "test/support/ConfigFixture.h"
#include "test/support/LogCapture.h"
#include "test/support/RecordingSink.h"
#include "test/support/TestClock.h"
#include "test/support/Wait.h"

namespace korvex::agent::counter {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace dateutil = korvex::baselib::util::dateutil;
using korvex::test::support::FakeClock;
using korvex::test::support::LogCapture;
using korvex::test::support::RecordingSink;
using korvex::test::support::TestClock;

constexpr int64_t kCycleStart = 1'700'000'001'234;  // not on a slot boundary

// A task that runs a function on the pack. The cycle runs its tasks until the fixture's TearDown
// ends it, after the test's body has returned: what a task's function touches must be its own or
// the fixture's, never the body's locals.
class FnTask final : public Task {
 public:
  explicit FnTask(std::function<void(pack::CounterPack1&)> fn, std::string_view name = "FnTask")
      : fn_(std::move(fn)), name_(name) {}
  void process(pack::CounterPack1& p) override { fn_(p); }
  std::string_view Name() const override { return name_; }

 private:
  std::function<void(pack::CounterPack1&)> fn_;
  std::string_view name_;
};

// Holds the tasks that wait on it until it opens; the fixture opens it before the cycle goes, so
// that a test that ends early leaves no worker blocked.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

class CounterCycleTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    // The log's home first: the fixture's home is the configuration's.
    korvex::test::support::UseProgramLogHome();
    ConfigFixture::SetUp();
    clock_ = &TestClock(kCycleStart);
  }
  void TearDown() override {
    {
      // A test that ended early leaves a hook that names its own locals.
      std::lock_guard lock(hook_mu_);
      after_send_ = nullptr;
    }
    gate_.Open();
    StopCycle();
    (void)dateutil::SetServerTime(dateutil::SystemNow(), 1.0);
    ConfigFixture::TearDown();
  }

  void Make(std::vector<std::unique_ptr<Task>> tasks, int64_t interval = 5000,
            korvex::baselib::lang::AppType type = 1,
            std::chrono::milliseconds passLimit = std::chrono::minutes(1)) {
    CounterCycle::Hooks hooks;
    hooks.PassLimit = passLimit;
    hooks.Sink = &sink_;
    hooks.Identity = [this] { return std::pair<int64_t, int32_t>(pcode_.load(), oid_.load()); };
    hooks.AfterSend = [this] {
      reloads_++;
      std::lock_guard lock(hook_mu_);
      if (after_send_) after_send_();
    };
    hooks.ClearMeters = [this] { cleared_++; };
    hooks.Sleep = [this](int64_t ms) {
      // The wake-up time is fixed before the sleep is made known, so an advance that comes
      // first still ends it.
      const int64_t wake = dateutil::SystemNow() + ms;
      {
        std::lock_guard lock(sleep_mu_);
        sleeps_.push_back(ms);
      }
      sleep_cv_.notify_all();
      clock_->SleepUntil(wake);
    };
    cycle_ = std::make_unique<CounterCycle>(interval, type, std::move(tasks), std::move(hooks));
    cycle_->Start();
  }

  // Destroys the cycle; its thread may sleep on the fake clock, which is moved until it ends.
  void StopCycle() {
    if (!cycle_) return;
    auto gone = std::async(std::launch::async, [this] { cycle_.reset(); });
    ASSERT_TRUE(korvex::test::support::PumpUntil(*clock_, [&] {
      return gone.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    std::lock_guard lock(sleep_mu_);
    seen_ = sleeps_.size();
  }

  // Lets the cycle thread sleep through its waits, one at a time, moving the clock by each of
  // its sleeps (not those of other threads on the program's clock), until done() holds; the
  // thread computes while the clock stands still.
  bool Drive(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock lock(sleep_mu_);
      if (!sleep_cv_.wait_for(lock, std::chrono::milliseconds(50),
                              [&] { return sleeps_.size() > seen_; })) {
        continue;
      }
      const int64_t ms = sleeps_[seen_];
      lock.unlock();
      // What the thread did before this sleep may be what was awaited: the sleep is then left
      // for the next drive, not slept through into a further pass.
      if (done()) return true;
      lock.lock();
      seen_++;
      lock.unlock();
      clock_->Advance(ms);
    }
    return true;
  }
  // Three tasks, the second of which (TaskStatfs) hangs in its second run until the gate opens,
  // as statfs on a dead mount does; calls counts its runs.
  std::vector<std::unique_ptr<Task>> HangingSecondTime(std::shared_ptr<std::atomic<int>> calls) {
    std::vector<std::unique_ptr<Task>> tasks;
    tasks.push_back(std::make_unique<FnTask>([](pack::CounterPack1& p) { p.Cpu = 7; }));
    tasks.push_back(std::make_unique<FnTask>(
        [this, calls](pack::CounterPack1& p) {
          if (++*calls == 2) gate_.Wait();
          p.Mem = 3;
        },
        "TaskStatfs"));
    tasks.push_back(std::make_unique<FnTask>([](pack::CounterPack1& p) { p.Swap = 5; }));
    return tasks;
  }
  std::vector<pack::CounterPack1*> Counters() {
    std::vector<pack::CounterPack1*> out;
    for (auto& s : sink_.Packs()) out.push_back(static_cast<pack::CounterPack1*>(s.pack.get()));
    return out;
  }

  FakeClock* clock_ = nullptr;
  RecordingSink sink_;
  std::atomic<int64_t> pcode_{10};
  std::atomic<int32_t> oid_{20};
  std::atomic<int> reloads_{0};
  std::atomic<int> cleared_{0};
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  std::vector<int64_t> sleeps_;  // guarded by sleep_mu_: the cycle thread's sleeps
  size_t seen_ = 0;              // guarded by sleep_mu_
  std::mutex hook_mu_;
  std::function<void()> after_send_;  // guarded by hook_mu_; runs on the cycle thread
  Gate gate_;
  std::unique_ptr<CounterCycle> cycle_;
};

TEST_F(CounterCycleTest, IntervalIsAtLeastFiveSeconds) {
  Load("");
  struct Case {
    int64_t configured;
    int64_t want;
  };
  for (const Case c : {Case{1000, 5000}, Case{4999, 5000}, Case{5000, 5000}, Case{7000, 7000}}) {
    SCOPED_TRACE(c.configured);
    CounterCycle cycle(c.configured, 1, {}, {});
    EXPECT_EQ(cycle.Interval(), c.want);
  }
}

TEST_F(CounterCycleTest, PacksOnSlotsOfTheCorrectedClockOnceTheIdentityIsKnown) {
  Load("");
  pcode_ = 0;
  Make({});
  // Two slots pass without an identity: nothing is sent. The drive ends once the thread sleeps
  // after the second pass, so the identity set next cannot race with that pass or the third.
  ASSERT_TRUE(Drive([&] {
    std::lock_guard lock(sleep_mu_);
    return sleeps_.size() >= 3;
  }));
  ASSERT_EQ(dateutil::Now(), kCycleStart + 10000 - kCycleStart % 5000);
  EXPECT_TRUE(sink_.Packs().empty());
  pcode_ = 10;
  ASSERT_TRUE(Drive([&] { return sink_.Packs().size() >= 3; }));
  const auto packs = Counters();
  // The first pack's period spans the whole wait since the start; a pass wakes within 200 ms
  // after its slot begins.
  EXPECT_EQ(packs[0]->Time, 1'700'000'015'000);
  EXPECT_GE(packs[0]->CollectIntervalMs, packs[0]->Time - kCycleStart);
  EXPECT_LT(packs[0]->CollectIntervalMs, packs[0]->Time - kCycleStart + 200);
  EXPECT_EQ(packs[0]->Duration, 14);
  for (size_t i = 0; i < packs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packs[i]->Time % 5000, 0);
    EXPECT_EQ(packs[i]->Pcode, 10);
    EXPECT_EQ(packs[i]->Oid, 20);
    if (i > 0) {
      EXPECT_EQ(packs[i]->Time, packs[i - 1]->Time + 5000);
      EXPECT_NEAR(packs[i]->CollectIntervalMs, 5000, 200);
      EXPECT_EQ(packs[i]->Duration, 5);
    }
  }
  for (const auto& s : sink_.Packs()) EXPECT_TRUE(s.flush);
  EXPECT_EQ(reloads_.load(), 3);
}

TEST_F(CounterCycleTest, SleepsOnceASlot) {
  Load("");
  Make({});
  ASSERT_TRUE(Drive([&] { return sink_.Packs().size() >= 4; }));
  std::lock_guard lock(sleep_mu_);
  // The sleep from the start to the first slot, one after each pass (the last may be under way).
  EXPECT_LE(sleeps_.size(), 5u);
  for (size_t i = 1; i < sleeps_.size(); i++) EXPECT_GT(sleeps_[i], 4000) << i;
}

// Every pack carries the self meter's running total of what was dropped, read as it leaves.
TEST_F(CounterCycleTest, PackDroppedIsTheRunningTotalOfDrops) {
  Load("");
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  meter.AddDatagramDropped(2);
  const int64_t first = meter.PackDropped();
  ASSERT_GT(first, 0);
  Make({});
  ASSERT_TRUE(Drive([&] { return sink_.Packs().size() >= 1; }));
  meter.AddSendDropped({.packs = 3}, 300);
  meter.AddSendDropped({.log_lines = 5}, 400);
  meter.AddProfileDropped(1);
  ASSERT_TRUE(Drive([&] { return sink_.Packs().size() >= 2; }));
  const auto packs = Counters();
  EXPECT_EQ(packs[0]->PackDropped, first);
  EXPECT_EQ(packs[1]->PackDropped, first + 9);
}

TEST_F(CounterCycleTest, APassUnderHalfASecondAfterTheLastIsDropped) {
  Load("");
  Make({});
  ASSERT_TRUE(Drive([&] { return sink_.Packs().size() >= 2; }));
  // Right after the next send the collector's clock moves the slot clock on to 300 ms before the
  // following slot, so that slot's pass comes under 500 ms after this one.
  std::vector<int64_t> sent_at;  // guarded by hook_mu_
  size_t jumped_after = 0;       // guarded by hook_mu_: packs sent when the clock jumped
  std::unique_lock lock(hook_mu_);
  after_send_ = [&] {
    sent_at.push_back(dateutil::SystemNow());
    if (sent_at.size() == 1) {
      jumped_after = sink_.Packs().size();
      const int64_t next = (dateutil::Now() / 5000 + 1) * 5000;
      (void)dateutil::SetServerTime(next - 300, 1.0);
    }
  };
  lock.unlock();
  ASSERT_TRUE(Drive([&] {
    std::lock_guard hook(hook_mu_);
    return sent_at.size() >= 2;
  }));
  lock.lock();
  after_send_ = nullptr;
  const auto packs = Counters();
  ASSERT_GT(packs.size(), jumped_after);
  const auto* before = packs[jumped_after - 1];
  const auto* after = packs[jumped_after];
  EXPECT_EQ(after->Time - before->Time, 10000);  // the slot between was dropped
  // The dropped pass still began a new period: the next one is measured from it.
  const int64_t since_last_sent = sent_at[1] - sent_at[0];
  EXPECT_GE(since_last_sent - after->CollectIntervalMs, 200);
  EXPECT_LT(since_last_sent - after->CollectIntervalMs, 500);
}

TEST_F(CounterCycleTest, TasksRunInOrderAndPartnerTypesReportSix) {
  struct Case {
    const char* conf;
    int16_t type;
    int16_t want_ap_type;
    float want_cpu;
  };
  const Case cases[] = {
      {"", 21, 6, 3},
      {"", 3, 3, 3},
      {"counter_enabled=false\n", 20, 20, 0},  // no task runs: the raw type
      {"enabled=false\n", 22, 22, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conf) + std::to_string(c.type));
    Load(c.conf, c.type);
    std::vector<std::unique_ptr<Task>> tasks;
    tasks.push_back(std::make_unique<FnTask>([](pack::CounterPack1& p) { p.Cpu = 1; }));
    tasks.push_back(std::make_unique<FnTask>([](pack::CounterPack1& p) { p.Cpu += 2; }));
    Make(std::move(tasks), 5000, c.type);
    ASSERT_TRUE(Drive([&] { return !sink_.Packs().empty(); }));
    const auto p = Counters()[0];
    EXPECT_EQ(p->ApType, c.want_ap_type);
    EXPECT_EQ(p->Cpu, c.want_cpu);
    EXPECT_EQ(p->ActSvcSlice.size(), 3u);  // the constructor's presets
    EXPECT_GT(p->Duration, 0);
    StopCycle();
    (void)sink_.Take();
  }
}

// A value raised or lowered to a bound is named in the KX215-02 line, as the other keys' values
// out of range are.
TEST_F(CounterCycleTest, TimeoutIsKeptWithinOneToFourSeconds) {
  struct Case {
    const char* value;
    int32_t want;
    bool logged;
  };
  for (const Case c :
       {Case{"0", 0, false}, Case{"-5", 0, false}, Case{"1", 1000, true}, Case{"500", 1000, true},
        Case{"1000", 1000, false}, Case{"2500", 2500, false}, Case{"4000", 4000, false},
        Case{"10000", 4000, true}}) {
    SCOPED_TRACE(c.value);
    LogCapture log;
    EXPECT_EQ(Load((std::string("log_stdout_enabled=true\n_log_interval=0\ncounter_timeout=") +
                    c.value + "\n")
                       .c_str())
                  ->CounterTimeout,
              c.want);
    const std::string text = log.Text();
    const size_t line = text.find("[KX215-02] ");
    EXPECT_EQ(line != std::string::npos, c.logged) << text;
    if (c.logged) {
      EXPECT_NE(text.find("counter_timeout=" + std::string(c.value), line), std::string::npos)
          << text;
    }
  }
}

TEST_F(CounterCycleTest, ALateTaskNeverWritesIntoTheSentPack) {
  Load("counter_timeout=1000\n");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto late_done = std::make_shared<std::atomic<int>>(0);
  const auto third_runs = std::make_shared<std::atomic<int>>(0);
  std::vector<std::unique_ptr<Task>> tasks;
  tasks.push_back(std::make_unique<FnTask>([](pack::CounterPack1& p) { p.Cpu = 7; }));
  tasks.push_back(
      std::make_unique<FnTask>([released, late_done, first = true](pack::CounterPack1& p) mutable {
        p.Mem = 1;
        if (first) {
          first = false;
          released.wait();
        }
        p.Mem = 99;
        ++*late_done;
      }));
  tasks.push_back(std::make_unique<FnTask>([third_runs](pack::CounterPack1& p) {
    p.Swap = 5;
    ++*third_runs;
  }));
  Make(std::move(tasks));
  ASSERT_TRUE(Drive([&] { return !sink_.Packs().empty(); }));
  const auto sent = sink_.Packs()[0].pack;
  auto* p = static_cast<pack::CounterPack1*>(sent.get());
  EXPECT_EQ(p->Cpu, 7);  // the task that finished in time
  EXPECT_EQ(p->Mem, 0);  // the late task's writes so far stay out
  EXPECT_EQ(p->Swap, 0);
  release.set_value();
  ASSERT_TRUE(korvex::test::support::Eventually([&] { return late_done->load() == 1; }));
  EXPECT_EQ(p->Mem, 0);              // nor do its later ones reach the sent pack
  EXPECT_EQ(third_runs->load(), 0);  // the tasks after it wait for the next cycle
  // The next cycle runs the whole list in time.
  ASSERT_TRUE(Drive([&] { return sink_.Packs().size() >= 2; }));
  auto* next = static_cast<pack::CounterPack1*>(sink_.Packs()[1].pack.get());
  EXPECT_EQ(next->Mem, 99);
  EXPECT_EQ(next->Swap, 5);
  EXPECT_EQ(next->Time - p->Time, 5000);
}

TEST_F(CounterCycleTest, AHungTaskIsLeftOutOfLaterPassesWhichRunTheOthers) {
  Load("counter_timeout=1000\n");
  auto hung_calls = std::make_shared<std::atomic<int>>(0);
  auto tasks = HangingSecondTime(hung_calls);
  Make(std::move(tasks));
  ASSERT_TRUE(Drive([&] { return sink_.Packs().size() >= 4; }));
  auto packs = Counters();
  EXPECT_EQ(packs[0]->Mem, 3);
  EXPECT_EQ(packs[0]->Swap, 5);
  for (size_t i = 1; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packs[i]->Cpu, 7);
    EXPECT_EQ(packs[i]->Mem, 0);
    // The pass that hung gave up on the tasks after the hung one; the later passes ran them.
    EXPECT_EQ(packs[i]->Swap, i == 1 ? 0 : 5);
  }
  EXPECT_EQ(hung_calls->load(), 2);  // never entered while it runs
  // Once it returns, it is run again.
  gate_.Open();
  ASSERT_TRUE(Drive([&] { return Counters().back()->Mem == 3; }));
  EXPECT_EQ(Counters().back()->Swap, 5);
  EXPECT_EQ(hung_calls->load(), 3);
}

TEST_F(CounterCycleTest, PassesAreSkippedWhileThreeWorkersAreHeld) {
  Load("counter_timeout=1000\n");
  const auto calls = std::make_shared<std::array<std::atomic<int>, 3>>();
  std::vector<std::unique_ptr<Task>> tasks;
  tasks.push_back(std::make_unique<FnTask>([](pack::CounterPack1& p) { p.Cpu = 7; }));
  for (size_t i = 0; i < calls->size(); i++) {
    tasks.push_back(std::make_unique<FnTask>([this, calls, i](pack::CounterPack1&) {
      if (++(*calls)[i] == 1) gate_.Wait();
    }));
  }
  Make(std::move(tasks));
  const auto slept = [&](size_t n) {
    return [this, n] {
      std::lock_guard lock(sleep_mu_);
      return sleeps_.size() >= n;
    };
  };
  // The sleep to the first slot, then one after each pass; each pass leaves one more worker in a
  // task that does not return.
  ASSERT_TRUE(Drive(slept(4)));
  ASSERT_EQ(sink_.Packs().size(), 3u);
  for (auto* p : Counters()) EXPECT_EQ(p->Cpu, 7);
  // The fourth pass makes no thread and sends nothing.
  ASSERT_TRUE(Drive(slept(5)));
  EXPECT_EQ(sink_.Packs().size(), 3u);
  for (auto& n : *calls) EXPECT_EQ(n.load(), 1);
  // Released, the passes go on; the skipped slots' time is in the next pack's period.
  gate_.Open();
  ASSERT_TRUE(Drive([&] { return sink_.Packs().size() >= 4; }));
  const auto packs = Counters();
  EXPECT_EQ(packs[3]->Cpu, 7);
  EXPECT_GE(packs[3]->Time - packs[2]->Time, 10000);
  EXPECT_NEAR(packs[3]->CollectIntervalMs, packs[3]->Time - packs[2]->Time, 200);
}

// Without a time-out a pass runs on the thread that waits for the slots. One that has not ended
// after the limit is left to its task (KX300-02 naming it) and sends nothing; a new thread goes on
// from the next slot and runs the other tasks, skipping the hung one while it runs (KX300-02
// again), and runs it again once it has returned.
TEST_F(CounterCycleTest, APassWithoutATimeOutThatHangsIsLeftToItsTask) {
  Load("");
  auto hung_calls = std::make_shared<std::atomic<int>>(0);
  auto tasks = HangingSecondTime(hung_calls);
  LogCapture log;
  Make(std::move(tasks), 5000, 1, std::chrono::milliseconds(1000));
  ASSERT_TRUE(Drive([&] { return sink_.Packs().size() >= 3; }));
  auto packs = Counters();
  EXPECT_EQ(packs[0]->Mem, 3);
  const int64_t hung = packs[0]->Time + 5000;
  EXPECT_EQ(packs[1]->Time, hung + 5000);  // the pass that hung sent nothing
  for (size_t i = 1; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packs[i]->Cpu, 7);
    EXPECT_EQ(packs[i]->Mem, 0);
    EXPECT_EQ(packs[i]->Swap, 5);
  }
  EXPECT_EQ(hung_calls->load(), 2);
  gate_.Open();
  ASSERT_TRUE(Drive([&] { return Counters().back()->Mem == 3; }));
  EXPECT_EQ(hung_calls->load(), 3);
  StopCycle();
  const std::string text = log.Text();
  EXPECT_NE(text.find("[KX300-02] Counter pass not ended after 1000 ms, left to its task: "
                      "TaskStatfs, t=" +
                      std::to_string(hung)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[KX300-02] Counter tasks still running, skipped: TaskStatfs, t=" +
                      std::to_string(hung + 5000)),
            std::string::npos)
      << text;
}

// At most three threads are left to hung tasks: while three tasks still run, a pass runs no task
// and sends nothing (KX300-02), so a fourth task that would hang is never entered.
TEST_F(CounterCycleTest, AtMostThreeThreadsAreLeftToHungTasks) {
  Load("");
  const auto calls = std::make_shared<std::array<std::atomic<int>, 4>>();
  std::vector<std::unique_ptr<Task>> tasks;
  tasks.push_back(std::make_unique<FnTask>([](pack::CounterPack1& p) { p.Cpu = 7; }));
  for (size_t i = 0; i < calls->size(); i++) {
    tasks.push_back(std::make_unique<FnTask>([this, calls, i](pack::CounterPack1&) {
      if (++(*calls)[i] == 1) gate_.Wait();
    }));
  }
  LogCapture log;
  Make(std::move(tasks), 5000, 1, std::chrono::milliseconds(500));
  // The sleep to the first slot, then one of each new thread before its first pass, three of
  // which hang; the fourth thread sleeps again after each pass it skips.
  ASSERT_TRUE(Drive([&] {
    std::lock_guard lock(sleep_mu_);
    return sleeps_.size() >= 6;
  }));
  EXPECT_TRUE(sink_.Packs().empty());
  for (int i = 0; i < 3; i++) EXPECT_EQ((*calls)[i].load(), 1) << i;
  EXPECT_EQ((*calls)[3].load(), 0);
  gate_.Open();
  ASSERT_TRUE(Drive([&] { return !sink_.Packs().empty(); }));
  EXPECT_EQ(Counters()[0]->Cpu, 7);
  StopCycle();
  const std::string text = log.Text();
  size_t left = 0;
  for (size_t at = 0; (at = text.find("Counter pass not ended after", at)) != std::string::npos;
       at++) {
    left++;
  }
  EXPECT_EQ(left, 3u) << text;
  EXPECT_NE(text.find("[KX300-02] Counter pass skipped, tasks still running: "), std::string::npos)
      << text;
}

TEST_F(CounterCycleTest, ShutdownEndsTheThreadAndClearsTheMeters) {
  Load("");
  Make({});
  ASSERT_TRUE(Drive([&] { return !sink_.Packs().empty(); }));
  Reload("shutdown=true\n");
  ASSERT_TRUE(Drive([&] { return cycle_->Done(); }));
  EXPECT_EQ(cleared_.load(), 1);
  EXPECT_EQ(sink_.Packs().size(), 1u);
}

TEST(CopyCounterPackTest, CopiesEveryField) {
  auto p = pack::NewCounterPack1();
  p->Time = 5000;
  p->Cpu = 1.5f;
  p->CollectIntervalMs = 4999;
  p->Netstat = std::make_unique<pack::NETSTAT>(pack::NETSTAT{1, 2, 3, 4});
  p->DbNumActive = std::make_unique<korvex::baselib::util::hmap::IntIntMap>();
  p->DbNumIdle = std::make_unique<korvex::baselib::util::hmap::IntIntMap>();
  (void)p->DbNumActive->Put(7, 70);
  (void)p->DbNumIdle->Put(8, 80);
  p->HttpcMeter = std::make_unique<pack::HttpcMeterMap>();
  auto m = std::make_shared<pack::HttpcMeter>();
  m->Count = 3;
  (void)p->HttpcMeter->Put(42, m);
  auto c = CopyCounterPack(*p);
  EXPECT_EQ(c->Time, 5000);
  EXPECT_EQ(c->Cpu, 1.5f);
  EXPECT_EQ(c->CollectIntervalMs, 4999);
  ASSERT_NE(c->Netstat, nullptr);
  EXPECT_EQ(c->Netstat->CloW, 4);
  EXPECT_EQ(c->DbNumActive->Get(7), 70);
  EXPECT_EQ(c->DbNumIdle->Get(8), 80);
  EXPECT_EQ(c->HttpcMeter->Get(42).Get()->Count, 3);
  EXPECT_EQ(c->ActiveStatKeys, p->ActiveStatKeys);
  // Independent of the original.
  m->Count = 9;
  EXPECT_EQ(c->HttpcMeter->Get(42).Get()->Count, 3);
}

}  // namespace
}  // namespace korvex::agent::counter
