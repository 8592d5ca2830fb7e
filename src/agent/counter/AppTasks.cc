#include "agent/counter/AppTasks.h"

#include <chrono>
#include <utility>

#include "baselib/util/dateutil/dateutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::counter {

namespace sync = korvex::baselib::util::sync;
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;
using korvex::agent::config::Config;

namespace {

constexpr int64_t kActiveStatsAhead = 4000;
constexpr int64_t kDbPoolPeriod = 5000;

constexpr TaskRule kActiveStatsRule{"KX313",
                                    "process Recover ",
                                    logutil::GuardStack::kOmit,
                                    &Config::CounterEnabledActiveStats_,
                                    "Start counter, active_stats",
                                    "Disable counter, active_stats",
                                    "TaskActiveStatsForPython"};
constexpr TaskRule kDbPoolRule{"KX375",
                               "process Recover ",
                               logutil::GuardStack::kOmit,
                               &Config::CounterEnabledDBPool_,
                               "Start counter, db pool",
                               "Disable counter, db pool",
                               "TaskDbPoolForPython"};
constexpr TaskRule kAppCtxRule{
    "KX314-01",      "TaskAppCtxStat.process Error ", logutil::GuardStack::kOmit, nullptr, "", "",
    "TaskAppCtxStat"};

std::unique_ptr<sync::LoopThread> StartThread(const char* code, sync::LoopThread::Body body,
                                              std::function<void()> wake) {
  auto t = std::make_unique<sync::LoopThread>(
      std::move(body), sync::LoopThread::Options::Guarded(logutil::GuardFailed(code)));
  t->OnWake(std::move(wake));
  t->Start();
  return t;
}

// Adds as 16-bit values do.
int16_t Add16(int16_t a, int16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a) + static_cast<uint16_t>(b));
}

}  // namespace

TaskActiveStatsForPython::TaskActiveStatsForPython(const TaskContext& ctx)
    : GuardedTask(kActiveStatsRule), ctx_(ctx) {
  if (ctx_.ActiveStats != nullptr) {
    collector_ = StartThread(
        "KX313", [this](sync::LoopThread& self) { Collect(self); },
        [this] { ctx_.ActiveStats->Notify(); });
  }
  query_ = StartThread(
      "KX313", [this](sync::LoopThread& self) { Query(self); },
      [this] {
        { std::lock_guard lock(mux_); }
        due_.notify_all();
      });
}

TaskActiveStatsForPython::~TaskActiveStatsForPython() {
  // The threads end before the members they use go.
  collector_.reset();
  query_.reset();
}

void TaskActiveStatsForPython::Collect(sync::LoopThread& self) {
  // The receivers notify the channel: no period to poll at.
  auto answer = ctx_.ActiveStats->ReceiveFor(std::chrono::milliseconds::max(),
                                             [&self] { return self.Stopping(); });
  if (!answer) return;
  std::lock_guard lock(mux_);
  for (size_t i = 0; i < activeStatsAcc_.size(); ++i) {
    activeStatsAcc_[i] = Add16(activeStatsAcc_[i], (*answer)[i]);
  }
}

void TaskActiveStatsForPython::Query(sync::LoopThread& self) {
  std::unique_lock lock(mux_);
  const int64_t due = nextActiveStatsTime_;
  const auto changed = [&] { return self.Stopping() || nextActiveStatsTime_ != due; };
  if (due == 0) {
    due_.wait(lock, changed);
    return;
  }
  if (dateutil::SystemNow() < due) {
    (void)dateutil::WaitFor(due_, lock, due - dateutil::SystemNow(), changed);
    return;
  }
  nextActiveStatsTime_ = 0;
  activeStatsAcc_.fill(0);
  lock.unlock();
  if (ctx_.QueryActiveStats) ctx_.QueryActiveStats();
}

bool TaskActiveStatsForPython::Enabled(const Config& conf) {
  // Scheduled before the switch is looked at: the queries go on while the task is off.
  {
    std::lock_guard lock(mux_);
    nextActiveStatsTime_ = dateutil::SystemNow() + kActiveStatsAhead;
  }
  due_.notify_all();
  return GuardedTask::Enabled(conf);
}

void TaskActiveStatsForPython::Run(korvex::baselib::lang::pack::CounterPack1& p, const Config&) {
  std::lock_guard lock(mux_);
  p.ActiveStat.assign(activeStatsAcc_.begin(), activeStatsAcc_.end());
}

TaskDbPoolForPython::TaskDbPoolForPython(const TaskContext& ctx)
    : GuardedTask(kDbPoolRule), ctx_(ctx) {
  query_ = StartThread(
      "KX375",
      [this](sync::LoopThread& self) {
        if (ctx_.QueryDbConnPool) ctx_.QueryDbConnPool();
        std::unique_lock lock(mu_);
        (void)dateutil::WaitFor(stop_, lock, kDbPoolPeriod, [&self] { return self.Stopping(); });
      },
      [this] {
        { std::lock_guard lock(mu_); }
        stop_.notify_all();
      });
}

TaskDbPoolForPython::~TaskDbPoolForPython() { query_.reset(); }

void TaskDbPoolForPython::Run(korvex::baselib::lang::pack::CounterPack1& p, const Config&) {
  if (ctx_.ConnPool == nullptr) return;
  std::unique_ptr<korvex::agent::counter::meter::ConnPoolBucket> b =
      ctx_.ConnPool->GetBucketReset();
  p.DbNumActive = std::move(b->Active);
  p.DbNumIdle = std::move(b->InActive);
}

TaskAppCtxStat::TaskAppCtxStat(const TaskContext& ctx) : GuardedTask(kAppCtxRule), ctx_(ctx) {}

bool TaskAppCtxStat::Enabled(const Config& conf) {
  return Switch(conf, conf.AppContextEnabled, "KX314-02", "Start AppContext", "KX314-02",
                "Disable AppContext");
}

void TaskAppCtxStat::Run(korvex::baselib::lang::pack::CounterPack1& p, const Config& conf) {
  if (ctx_.AppCtxProcess) ctx_.AppCtxProcess(p.Time);
  if (conf.CounterLogEnabled) {
    logutil::Printf("KX314-03", "AppCtxStat processed at time=%d", p.Time);
  }
}

}  // namespace korvex::agent::counter
