/*
 * Carries counts between the PHP extension's shared block and the agent's counter cycle, on two
 * threads that meet at lock_. Each reader pass writes the flag words and identity out, adds the
 * transaction counters it read to pending_ and refreshes copy_. The cycle's process takes those
 * sums, fills the counter pack and can send a separate metrics pack. Resets travel the other way:
 * process sets a flag, and a later pass writes the reset and clears the flag once the exchange
 * succeeds. The lock covers short copies and updates, and is released around the exchange and the
 * send.
 */
#include "agent/counter/php/TaskActiveStatShm.h"

#include <algorithm>
#include <string>

#include "agent/config/config.h"
#include "agent/counter/php/php.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/fileutil/fileutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::counter::php {

namespace {

namespace logutil = korvex::util::logutil;
namespace dateutil = korvex::baselib::util::dateutil;
namespace pack = korvex::baselib::lang::pack;
using korvex::baselib::util::sync::LoopThread;

// With 5-second cycles, six entries fill the 30-second window.
constexpr size_t kAvgMax = 6;
constexpr int64_t kAvgWindowMillis = 30000;

}  // namespace

// Config and Identity are functions so that each pass asks again and sees a changed configuration
// or object id. Sink is a plain pointer that the task does not own, so it must outlive the task.
TaskActiveStatShm::Hooks TaskActiveStatShm::DefaultHooks() {
  Hooks h;
  h.Config = [] { return korvex::agent::config::GetConfig(); };
  h.Identity = [] {
    const auto& m = korvex::agent::secure::GetSecurityMaster();
    return std::pair<int64_t, int32_t>(m.PCODE(), m.OID());
  };
  h.Sink = &korvex::agent::data::DefaultPackSink();
  h.Wait = [](LoopThread& t, int64_t ms) { return t.WaitMillis(ms); };
  return h;
}

TaskActiveStatShm::TaskActiveStatShm(Hooks hooks)
    : hooks_(std::move(hooks)),
      reader_(
          [this](LoopThread& t) {
            // The interval is read from the configuration after every pass, so a changed value
            // applies from the next wait.
            logutil::Guard("KX392", "TaskActiveStatShm process Recover", [this] { processShm(); });
            (void)hooks_.Wait(t, hooks_.Config()->ConfPHP.ExtActiveStackShmTimeInterval);
          },
          LoopThread::Options{.Stop = nullptr,
                              .Failed = logutil::GuardFailed("KX397", "error "),
                              .OnExit = nullptr}) {}

// The loop body reaches hooks_, lock_ and the sums through this, so the thread must have ended
// before the members are destroyed.
TaskActiveStatShm::~TaskActiveStatShm() {
  reader_.Stop();
  reader_.Join();
}

void TaskActiveStatShm::processShm() {
  const auto cfg = hooks_.Config();
  if (!cfg->ShmEnabled) {
    if (cfg->CounterLogEnabled) logutil::Println("KX392-02", "Disable shm");
    return;
  }
  if (!cfg->CounterEnabledActiveStats_) {
    if (cfg->CounterLogEnabled) logutil::Println("KX392-01", "Disable counter, active_stats");
    return;
  }
  if (cfg->CounterLogEnabled) logutil::Println("KX392-03", "Start counter, active_stats");

  // The group is looked up only when the configured name changes. A name that was not found is
  // therefore not tried again until the setting changes, while the message below repeats on each
  // pass, and the pass goes on without a group.
  if (cfg->ShmGroup != group_name_) {
    group_name_ = cfg->ShmGroup;
    group_ = korvex::baselib::util::fileutil::GroupId(group_name_);
  }
  if (!group_name_.empty() && !group_) {
    logutil::Println("KX392-05", "Not found shm_group ", group_name_);
  }
  KorvexShm shm(group_);  // detached when the pass ends, whichever way
  const int32_t id = shm.korvex_shm_init(cfg->ShmKey);
  const int32_t s = shm.korvex_sem_init(cfg->ShmKey);
  if (id < 0) {
    logutil::Println("KX392-04", "Not found shmid ", id, ",", s);
    return;
  }

  const bool active = cfg->ActiveStatEnabled;
  bool reset;
  {
    // The flag is copied and the lock released before the exchange, so the counter thread does not
    // wait on lock_ while the reader waits for the extension's semaphore. With active statistics
    // off, every pass asks for a reset.
    std::lock_guard lock(lock_);
    reset = !active || isResetActiveStat_;
  }
  const auto [pcode, oid] = hooks_.Identity();
  ShmConfig c;
  c.current_time = static_cast<uint64_t>(dateutil::SystemNow());
  c.config = BuildConfig(*cfg);
  c.config1 = BuildConfig1(*cfg);
  c.config2 = 0;
  c.okind = cfg->OKIND;
  c.pcode = pcode;
  c.oid = oid;

  ShmValues v;
  const int32_t read = shm.korvex_shm_exchange(v, c, reset ? 1 : 0);
  bool changed = false;
  {
    std::lock_guard lock(lock_);
    // Only a result of 1 counts as a read. After any other result the active counts become zeros,
    // the sums stay as they were and a pending reset remains set for the next pass.
    if (active) copy_ = read == 1 ? v : ShmValues{};
    if (read == 1) {
      pending_.TpsCount += v.tps_count;
      pending_.SatisfiedCount += v.satisfied_count;
      pending_.ToleratedCount += v.tolerated_count;
      pending_.ReqCount += v.req_count;
      pending_.RespSum += v.resp_sum;
      pending_.BasetimeCount += v.basetime_count;
      pending_.IgnoreCount += v.ignore_count;
      pending_.IgnoreRespSum += v.ignore_resp_sum;
      // The reset interval restarts when the reset has been written, not when it was decided.
      // Resets forced by the disabled setting leave the clock alone.
      if (active && reset) {
        LastResetTime_ = dateutil::SystemNow();
        isResetActiveStat_ = false;
      }
      changed = c.config != LastConfig_ || c.config1 != LastConfig1_ || c.config2 != LastConfig2_;
      if (changed) {
        LastConfig_ = c.config;
        LastConfig1_ = c.config1;
        LastConfig2_ = c.config2;
      }
    }
  }
  if (!cfg->ActiveStatLogEnabled) return;
  if (active) {
    logutil::Printf("KX393",
                    "shm_id=%d, sem_id=%d, time=%d, cur=%d, resp=%d, read=%d,  %d %d %d %d %d \n",
                    id, s, v.current_time, 0, 0, read, v.method_count, v.httpc_count, v.sql_count,
                    v.dbc_count, v.socket_count);
    logutil::Printf("KX393-01",
                    "tps_count=%d, satisfied=%d, tolerated=%d, req_count=%d, resp_sum=%d, "
                    "basetime_count=%d, ignoretime_count=%d, ignore_resp_sum=%d \n",
                    v.tps_count, v.satisfied_count, v.tolerated_count, v.req_count, v.resp_sum,
                    v.basetime_count, v.ignore_count, v.ignore_resp_sum);
  }
  if (changed) {
    logutil::Printf("KX394", "Shm config changed time=%d, reset=%v, flag=%b, flag1=%b, flag2=%b",
                    c.current_time, reset, c.config, c.config1, c.config2);
  }
}

// Takes lock_ itself, and the mutex is not recursive, so the caller must not hold it. Two rules
// apply, both measured from LastResetTime_: an early one that compares the extension's sum with
// the agent's active transactions, and a later one that looks at time alone.
bool TaskActiveStatShm::isReset(int32_t atx, int32_t astat) {
  const auto cfg = hooks_.Config();
  const int64_t now = dateutil::SystemNow();
  std::lock_guard lock(lock_);
  if (LastResetTime_ == 0) {
    LastResetTime_ = now;
    return false;
  }
  const int64_t since = now - LastResetTime_;
  const int64_t atc = cfg->ActiveStatResetIntervalByActiveTxCount;
  // An agent with no active transactions resets as soon as this interval is over, even when the
  // sum is 0. Otherwise the sum must exceed the limit: below 100 transactions that is a fixed 50,
  // and at a rate of 100, 200 transactions give 200 + 200 * 1 = 400, so 401 resets and 400 does
  // not.
  if (atc > 0 && since >= atc * 1000) {
    if (atx == 0) return true;
    const int64_t r = cfg->ActiveStatResetRateByActiveTxCount;
    if (r > 0) {
      const int64_t limit = atx < 100 ? 50 : atx + atx * (r / 100);
      if (astat > limit) return true;
    }
  }
  // Zero or a negative value turns this rule off.
  const int64_t every = cfg->ActiveStatResetInterval;
  return every > 0 && since >= every * 1000;
}

void TaskActiveStatShm::process(pack::CounterPack1& p) {
  const auto cfg = hooks_.Config();
  if (!cfg->ShmEnabled || !cfg->CounterEnabledActiveStats_) return;

  if (cfg->ActiveStatEnabled) {
    ShmValues v;
    {
      std::lock_guard lock(lock_);
      v = copy_;
    }
    // The pack's key order: method, sql, httpc, dbc, socket.
    p.ActiveStat = {static_cast<int16_t>(v.method_count), static_cast<int16_t>(v.sql_count),
                    static_cast<int16_t>(v.httpc_count), static_cast<int16_t>(v.dbc_count),
                    static_cast<int16_t>(v.socket_count)};
    int16_t sum = 0;
    for (const int16_t n : p.ActiveStat) sum = static_cast<int16_t>(sum + n);
    const bool reset = isReset(p.ActSvcCount, sum);
    {
      // The flag is assigned, so a reset the reader has not yet written is decided afresh with
      // this cycle's counts.
      std::lock_guard lock(lock_);
      isResetActiveStat_ = reset;
    }
    if (reset && cfg->ActiveStatLogEnabled) {
      logutil::Printf("KX393-02", "Reset Active Status atx_cnt=%d, astat_cnt=%d", p.ActSvcCount,
                      sum);
    }
  } else {
    // Leaves a reset pending, so the first successful pass after the setting is turned on writes
    // one and starts the interval from there.
    std::lock_guard lock(lock_);
    isResetActiveStat_ = true;
  }

  TxCounters tx;
  {
    // Copying and zeroing under one hold puts a concurrent pass wholly into this cycle or wholly
    // into the next. The sums are taken even when both outputs below are off, so they do not pile
    // up and appear in the first cycle after one is enabled.
    std::lock_guard lock(lock_);
    tx = std::exchange(pending_, TxCounters{});
  }
  if (cfg->ShmSendMetricsEnabled) SendMetrics(p, tx);
  if (cfg->ShmTxCounterEnabled) TxFields(p, tx, cfg->DebugTxCounterEnabled);
}

// Fills the pack's transaction fields from one cycle's sums. The first call only marks the start:
// its sums are already out of pending_ and do not reach the fields, though SendMetrics may have
// sent them.
void TaskActiveStatShm::TxFields(pack::CounterPack1& p, const TxCounters& tx, bool debug) {
  if (!isStart_) {
    isStart_ = true;
    return;
  }
  p.ServiceCount = static_cast<int32_t>(tx.TpsCount);
  if (tx.TpsCount > 0) {
    p.ServiceTime = static_cast<int64_t>(tx.RespSum);
    p.ApdexSatisfied = static_cast<int32_t>(tx.SatisfiedCount);
    p.ApdexTolerated = static_cast<int32_t>(tx.ToleratedCount);
    p.ApdexTotal = static_cast<int32_t>(tx.TpsCount);
  }
  const int32_t d = p.Duration;
  if (d > 0) {
    p.ArrivalRate = static_cast<float>(tx.ReqCount) / static_cast<float>(d);
    // An idle cycle is stored with zeros and pulls the averages down.
    Avg item{p.Time, 0, 0};
    if (tx.TpsCount > 0) {
      item.Tps = static_cast<double>(tx.TpsCount) / d;
      item.Rtime = static_cast<double>(tx.RespSum) / static_cast<double>(tx.TpsCount);
    }
    // A second pack with the same time replaces its entry, so no time weighs twice in the average.
    const auto same = std::find_if(avg30_.begin(), avg30_.end(),
                                   [&](const Avg& a) { return a.Time == item.Time; });
    if (same != avg30_.end()) {
      *same = item;
    } else {
      if (avg30_.size() >= kAvgMax) avg30_.erase(avg30_.begin());
      avg30_.push_back(item);
    }
    double tps = 0, rtime = 0;
    int n = 0;
    for (const Avg& a : avg30_) {
      // Old entries stay in the list after a gap but are skipped here: at time 100000 an entry
      // from 70000 still counts and one from 69999 does not. Each cycle has equal weight however
      // many transactions it had, so response times of 10 and 50 average to 30.
      if (a.Time < p.Time - kAvgWindowMillis) continue;
      tps += a.Tps;
      rtime += a.Rtime;
      ++n;
    }
    if (n > 0) {
      p.Tps = static_cast<float>(tps / n);
      p.RespTime = static_cast<int32_t>(rtime / n);
    }
  }
  if (debug) {
    logutil::Printf("KX396",
                    "Shm Counter service_cnt=%d, service_resp=%d, apdex=%d, %d, %d, arrival=%d, "
                    "%f, tps=%f, resp=%d",
                    p.ServiceCount, p.ServiceTime, p.ApdexSatisfied, p.ApdexTolerated, p.ApdexTotal,
                    d > 0 ? tx.ReqCount : 0, p.ArrivalRate, p.Tps, p.RespTime);
  }
}

// Sends the cycle's sums as they are, zeros included, under the identity and time that the counter
// pack already carries.
void TaskActiveStatShm::SendMetrics(const pack::CounterPack1& p, const TxCounters& tx) {
  auto t = std::make_shared<pack::TagCountPack>();
  t->Pcode = p.Pcode;
  t->Oid = p.Oid;
  t->Okind = p.Okind;
  t->Onode = p.Onode;
  t->Time = p.Time;
  t->Category = "php_shm";
  t->Put("tps_count", tx.TpsCount);
  t->Put("satisfied_count", tx.SatisfiedCount);
  t->Put("tolerated_count", tx.ToleratedCount);
  t->Put("req_count", tx.ReqCount);
  t->Put("resp_sum", tx.RespSum);
  t->Put("basetime_count", tx.BasetimeCount);
  t->Put("ignoretime_count", tx.IgnoreCount);
  t->Put("ignore_resp_sum", tx.IgnoreRespSum);
  hooks_.Sink->SendFlush(std::move(t), true);  // a tag count pack is flushed at once
}

std::vector<int64_t> TaskActiveStatShm::ActiveCounts() const {
  std::lock_guard lock(lock_);
  // Keeps httpc before sql, unlike the pack's ActiveStat, which has sql first.
  return {copy_.method_count, copy_.httpc_count, copy_.sql_count, copy_.dbc_count,
          copy_.socket_count};
}

TaskActiveStatShm::TxCounters TaskActiveStatShm::PendingTxCounters() const {
  std::lock_guard lock(lock_);
  return pending_;
}

std::vector<uint64_t> TaskActiveStatShm::LastConfigs() const {
  std::lock_guard lock(lock_);
  return {LastConfig_, LastConfig1_, LastConfig2_};
}

bool TaskActiveStatShm::ResetPending() const {
  std::lock_guard lock(lock_);
  return isResetActiveStat_;
}

// The caller owns the running task; destroying it stops and joins the reader.
std::unique_ptr<TaskActiveStatShm> NewTaskActiveStatShm() {
  auto task = std::make_unique<TaskActiveStatShm>(TaskActiveStatShm::DefaultHooks());
  task->Start();
  return task;
}

}  // namespace korvex::agent::counter::php
