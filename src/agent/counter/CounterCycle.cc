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
      thread_([this](LoopThread& t) { Body(t); },
              {.Stop = [] { return korvex::agent::config::GetConfig()->Shutdown; },
               .Failed = logutil::GuardFailed("KX300"),
               .OnExit = [this] { Shutdown(); }}) {}

CounterCycle::~CounterCycle() {
  thread_.Stop();
  thread_.Join();
  workers_.Join();
}

void CounterCycle::Start() { thread_.Start(); }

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

void CounterCycle::Body(LoopThread& t) {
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
  Pass(slot, *korvex::agent::config::GetConfig());
}

void CounterCycle::Pass(int64_t slot, const korvex::agent::config::Config& conf) {
  const auto [pcode, oid] = hooks_.Identity();
  if (pcode == 0 || oid == 0) return;  // the period goes on until the identity is known
  const bool timed = conf.CounterEnabled && conf.CounterTimeout > 0;
  if (timed) {
    // Each task still running holds a late worker. At the bound no thread is made; the meters
    // stay undrained, so the next pack's period covers this slot.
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
    p = RunWithTimeout(std::move(p), conf.CounterTimeout);
  } else if (conf.CounterEnabled) {
    RunTasks(*p, nullptr);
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
    std::unique_ptr<pack::CounterPack1> p, int64_t timeout) {
  auto job = std::make_shared<Job>(p->Time);
  job->committed = CopyCounterPack(*p);
  job->work = std::move(p);
  // A new thread for every pass, so that a task that never returns holds only its own.
  const bool started = workers_.Spawn([this, job] {
    (void)logutil::Guard("KX300-01", "ExecuteTasks t=" + std::to_string(job->time) + ", Recover ",
                         [&] { RunTasks(*job->work, job.get()); });
    (void)job->done.TrySend(true);
  });
  std::optional<bool> finished;
  if (started) {
    finished = job->done.ReceiveFor(std::chrono::milliseconds(timeout),
                                    [this] { return thread_.Stopping(); });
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

void CounterCycle::RunTasks(pack::CounterPack1& p, Job* job) {
  p.ApType = CounterApType(type_);
  std::string skipped;
  for (size_t i = 0; i < tasks_.size(); i++) {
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
