#include "agent/counter/CounterCycle.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/sync/Channel.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::counter {

namespace pack = korvex::baselib::lang::pack;
namespace lang = korvex::baselib::lang;
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;
using korvex::baselib::util::sync::LoopThread;

namespace {

constexpr int64_t kMinInterval = 5000;

}  // namespace

struct CounterCycle::Job {
  explicit Job(int64_t t) : time(t) {}
  const int64_t time;
  std::unique_ptr<pack::CounterPack1> work;  // the worker's until it signals done
  std::mutex mu;
  bool sealed = false;                            // guarded by mu
  std::unique_ptr<pack::CounterPack1> committed;  // guarded by mu: the pack as of the last task
  korvex::baselib::util::sync::Channel<bool> done{1};
};

struct CounterCycle::Runner {
  explicit Runner(CounterCycle& c)
      : thread([&c, this](LoopThread&) { c.Body(*this); },
               {.Stop = [] { return korvex::agent::config::GetConfig()->Shutdown; },
                .Failed = logutil::GuardFailed("KX300"),
                .OnExit =
                    [&c, this] {
                      {
                        std::lock_guard lock(c.run_mu_);
                        if (left) return;
                      }
                      c.Shutdown();
                    }}) {}

  bool left = false;  // guarded by the cycle's run_mu_: left to a task that hung
  LoopThread thread;
};

lang::AppType CounterApType(lang::AppType type) {
  return lang::IsZivorarevType(type) ? lang::APP_TYPE_BSM : type;
}

void ExecuteTasks(pack::CounterPack1& p, const std::vector<std::unique_ptr<Task>>& tasks,
                  lang::AppType type) {
  p.ApType = CounterApType(type);
  for (const auto& t : tasks) t->process(p);
}

std::unique_ptr<pack::CounterPack1> CopyCounterPack(pack::CounterPack1& p) {
  korvex::baselib::io::DataOutputX out;
  p.Write(out);
  auto c = std::make_unique<pack::CounterPack1>();
  korvex::baselib::io::DataInputX in(out.ToByteArray());
  c->Read(in);
  // What the wire form leaves out or the reader does not keep.
  if (p.DbNumActive != nullptr && p.DbNumIdle != nullptr) {
    korvex::baselib::io::DataOutputX pools;
    p.DbNumActive->ToBytes(pools);
    p.DbNumIdle->ToBytes(pools);
    korvex::baselib::io::DataInputX pin(pools.ToByteArray());
    c->DbNumActive = std::make_unique<korvex::baselib::util::hmap::IntIntMap>();
    c->DbNumActive->ToObject(pin);
    c->DbNumIdle = std::make_unique<korvex::baselib::util::hmap::IntIntMap>();
    c->DbNumIdle->ToObject(pin);
  }
  if (p.Netstat != nullptr) c->Netstat = std::make_unique<pack::NETSTAT>(*p.Netstat);
  if (p.Websocket != nullptr) c->Websocket = std::make_unique<pack::WEBSOCKET>(*p.Websocket);
  c->ActiveStatKeys = p.ActiveStatKeys;
  c->CollectIntervalMs = p.CollectIntervalMs;
  return c;
}

CounterCycle::CounterCycle(int64_t interval, lang::AppType type,
                           std::vector<std::unique_ptr<Task>> tasks, Hooks hooks)
    : interval_(std::max(interval, kMinInterval)),
      type_(type),
      tasks_(std::move(tasks)),
      hooks_(std::move(hooks)),
      busy_(tasks_.size(), false),
      workers_({.Limit = kMaxLateWorkers + 2, .Failed = logutil::GuardFailed("KX300-01")}),
      watch_([this](LoopThread& w) { Watch(w); },
             {.Stop = [] { return korvex::agent::config::GetConfig()->Shutdown; },
              .Failed = logutil::GuardFailed("KX300"),
              .OnExit = {}}) {}

CounterCycle::~CounterCycle() {
  watch_.Stop();
  watch_.Join();
  // No runner is made from here on.
  for (auto& r : runners_) r->thread.Stop();
  for (auto& r : runners_) r->thread.Join();
  workers_.Join();
}

void CounterCycle::Start() {
  {
    std::lock_guard lock(run_mu_);
    if (!runners_.empty()) return;
    StartRunnerLocked();
  }
  watch_.Start();
}

bool CounterCycle::Done() const {
  std::lock_guard lock(run_mu_);
  return !runners_.empty() && runners_.back()->thread.Done();
}

void CounterCycle::StartRunnerLocked() {
  runners_.push_back(std::make_unique<Runner>(*this));
  runners_.back()->thread.Start();
}

void CounterCycle::Watch(LoopThread& w) {
  const auto limit = hooks_.PassLimit;
  auto until = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(run_mu_);
    if (inline_) {
      if (std::chrono::steady_clock::now() - inline_->start >= limit) {
        logutil::Println("KX300-02", "Counter pass not ended after ", limit.count(),
                         " ms, left to its task: ", tasks_[inline_->task]->Name(),
                         ", t=", inline_->slot);
        runners_.back()->left = true;
        inline_.reset();
        // Runners left behind before, whose tasks have returned since, are gone.
        std::erase_if(runners_, [](const auto& r) { return r->left && r->thread.Done(); });
        StartRunnerLocked();
        return;
      }
      until = inline_->start + limit;
    }
  }
  (void)w.WaitUntil(until);
}

void CounterCycle::SleepToSlot(LoopThread& t, int64_t boundary) {
  const int64_t ms = std::max<int64_t>(boundary - dateutil::Now(), 1);
  if (hooks_.Sleep) {
    hooks_.Sleep(ms);
    return;
  }
  // Ended early by a new correction of a second or more (it wakes every loop thread), after which
  // the caller sleeps again to the boundary as the slot clock now reads it.
  const uint64_t seen = t.Wakes();
  (void)dateutil::SleepUntil(t, dateutil::ToSystemTime(boundary), seen);
}

void CounterCycle::WaitForSlot(LoopThread& t) {
  // One sleep to the next boundary of the slot clock, then the pass; a slot whose pass overran
  // its boundary is skipped, never run twice.
  const int64_t slot = dateutil::Now() / interval_;
  while (!t.Stopping() && dateutil::Now() / interval_ == slot) {
    SleepToSlot(t, (slot + 1) * interval_);
  }
}

void CounterCycle::Body(Runner& r) {
  LoopThread& t = r.thread;
  {
    std::lock_guard lock(run_mu_);
    if (r.left) {
      // Its task has returned: the runner that replaced it has the cycle.
      t.Stop();
      return;
    }
  }
  if (!started_) {
    started_ = true;
    stime_ = dateutil::SystemNow();
  }
  const auto conf = korvex::agent::config::GetConfig();
  if (conf->DebugCounterEnabled) {
    const auto [pcode, oid] = hooks_.Identity();
    logutil::Infoln("[DEBUG]", "CounterManger go pcode=", pcode, ",oid=", oid);
  }
  WaitForSlot(t);
  if (t.Stopping()) return;  // no pack after the shutdown line
  const int64_t slot = dateutil::Now() / interval_ * interval_;
  Pass(slot, *korvex::agent::config::GetConfig(), r);
}

void CounterCycle::Pass(int64_t slot, const korvex::agent::config::Config& conf, Runner& r) {
  const auto [pcode, oid] = hooks_.Identity();
  if (pcode == 0 || oid == 0) return;  // the period goes on until the identity is known
  const bool timed = conf.CounterEnabled && conf.CounterTimeout > 0;
  if (conf.CounterEnabled) {
    // Each task still running holds a late worker or a runner left behind. At the bound no
    // thread is made and no task runs; the meters stay undrained, so the next pack's period
    // covers this slot.
    const auto [held, names] = BusyTasks();
    if (held >= kMaxLateWorkers) {
      logutil::Println("KX300-02", "Counter pass skipped, tasks still running: ", names,
                       ", t=", slot);
      return;
    }
  }

  auto p = pack::NewCounterPack1();
  p->Pcode = pcode;
  p->Oid = oid;
  p->Okind = conf.OKIND;
  p->Onode = conf.ONODE;
  p->Time = slot;
  p->ApType = type_;
  const int64_t now = dateutil::SystemNow();
  p->CollectIntervalMs = now - stime_;
  p->Duration = static_cast<int32_t>((p->CollectIntervalMs + 499) / 1000);
  stime_ = now;
  if (p->Duration <= 0) {
    if (conf.DebugCounterEnabled) logutil::Infoln("[DEBUG]", "duration continue ", p->Duration);
    return;
  }

  if (timed) {
    p = RunWithTimeout(std::move(p), conf.CounterTimeout, r.thread);
  } else if (conf.CounterEnabled) {
    {
      std::lock_guard lock(run_mu_);
      inline_ = InlinePass{slot, std::chrono::steady_clock::now(), 0};
    }
    RunTasks(*p, nullptr, &r);
    std::lock_guard lock(run_mu_);
    // Left behind: the pass is given up, and the runner that replaced it may run its own.
    if (r.left) return;
    inline_.reset();
  }
  if (conf.DebugCounterEnabled) {
    logutil::Infoln("[DEBUG]", "Send CounterManager t=", p->Time, ", d=", p->Duration,
                    ", e=", dateutil::SystemNow() - now);
  }
  // Read as the pack leaves: a task the time-out left behind cannot hold it back.
  p->PackDropped = korvex::agent::counter::meter::GetInstanceMeterSelf().PackDropped();
  hooks_.Sink->Send(std::move(p));
  if (hooks_.AfterSend) hooks_.AfterSend();
}

std::unique_ptr<pack::CounterPack1> CounterCycle::RunWithTimeout(
    std::unique_ptr<pack::CounterPack1> p, int64_t timeout, LoopThread& t) {
  auto job = std::make_shared<Job>(p->Time);
  job->committed = CopyCounterPack(*p);
  job->work = std::move(p);
  // A new thread for every pass, so that a task that never returns holds only its own.
  const bool started = workers_.Spawn([this, job] {
    (void)logutil::Guard("KX300-01", "ExecuteTasks t=" + std::to_string(job->time) + ", Recover ",
                         [&] { RunTasks(*job->work, job.get(), nullptr); });
    (void)job->done.TrySend(true);
  });
  std::optional<bool> finished;
  if (started) {
    finished =
        job->done.ReceiveFor(std::chrono::milliseconds(timeout), [&t] { return t.Stopping(); });
  }
  std::lock_guard lock(job->mu);
  if (finished) return std::move(job->work);  // the worker signalled: it writes no more
  job->sealed = true;
  if (started) {
    logutil::Println("KX300", "Counter timeout conf=", timeout, ", t=", job->time);
  } else {
    logutil::Println("KX300-02", "Counter pass without a thread, t=", job->time);
  }
  return std::move(job->committed);
}

void CounterCycle::RunTasks(pack::CounterPack1& p, Job* job, Runner* r) {
  p.ApType = CounterApType(type_);
  std::string skipped;
  for (size_t i = 0; i < tasks_.size(); i++) {
    if (r != nullptr) {
      std::lock_guard lock(run_mu_);
      // Left behind: the tasks after the one that hung are left for the next cycle.
      if (r->left) return;
      inline_->task = i;
    }
    {
      std::lock_guard lock(busy_mu_);
      if (busy_[i]) {
        skipped += (skipped.empty() ? "" : ", ") + std::string(tasks_[i]->Name());
        continue;
      }
      busy_[i] = true;
    }
    {
      // Free again however the task ends.
      struct Release {
        CounterCycle& cycle;
        size_t task;
        ~Release() {
          std::lock_guard lock(cycle.busy_mu_);
          cycle.busy_[task] = false;
        }
      } release{*this, i};
      tasks_[i]->process(p);
    }
    if (job == nullptr) continue;
    auto copy = CopyCounterPack(p);
    std::lock_guard lock(job->mu);
    if (job->sealed) return;
    job->committed = std::move(copy);
  }
  if (!skipped.empty()) {
    logutil::Println("KX300-02", "Counter tasks still running, skipped: ", skipped, ", t=", p.Time);
  }
}

std::pair<size_t, std::string> CounterCycle::BusyTasks() {
  size_t n = 0;
  std::string names;
  std::lock_guard lock(busy_mu_);
  for (size_t i = 0; i < tasks_.size(); i++) {
    if (!busy_[i]) continue;
    n++;
    names += (names.empty() ? "" : ", ") + std::string(tasks_[i]->Name());
  }
  return {n, names};
}

void CounterCycle::Shutdown() {
  logutil::Infoln("KX211-03", "Shutdown CounterManager and clear meter");
  if (hooks_.ClearMeters) hooks_.ClearMeters();
}

}  // namespace korvex::agent::counter
