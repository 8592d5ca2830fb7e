/*
 * Fills a cycle's counter pack from the running transactions and the HTTP and SQL meters, and
 * sends the realtime user estimate in a pack of its own. GuardedTask::process calls each Run after
 * the switch test, using the rule constant the constructor passed on. The HTTP and SQL tasks take
 * and reset the totals first, then the per-key table, and last add the running counts to the same
 * map. The tasks keep the context by reference, so it must outlive them.
 */
#include "agent/counter/MeterTasks.h"

#include <memory>
#include <vector>

#include "agent/counter/callers.h"
#include "baselib/lang/pack/RealtimeUserPack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::counter {

namespace pack = korvex::baselib::lang::pack;
namespace logutil = korvex::util::logutil;
using korvex::agent::config::Config;

namespace {

// Limits on rows per pack: the first for finished calls taken from a meter's table, the second for
// running calls.
constexpr size_t kTargets = 100;
constexpr size_t kActiveTargets = 300;

// GuardedTask stores a reference to its rule, so the rules are constants that live as long as the
// program.
constexpr TaskRule kActiveRule{"KX311",
                               "process Recover \n",
                               logutil::GuardStack::kWith,
                               &Config::CounterEnabledAct_,
                               "Start counter, active tran count",
                               "Disable counter, active tran count",
                               "TaskActiveTranCount"};
// The switch and its texts are left empty because TaskRealtimeUser::Enabled tests two switches and
// passes its own codes and lines.
constexpr TaskRule kUserRule{"KX361", "process Recover ", logutil::GuardStack::kOmit, nullptr, "",
                             "",      "TaskRealtimeUser"};
constexpr TaskRule kHttpcRule{"KX341",
                              "process Recover ",
                              logutil::GuardStack::kOmit,
                              &Config::CounterEnabledHttpc_,
                              "Start counter, httpc",
                              "Disable counter, httpc",
                              "TaskHttpc"};
constexpr TaskRule kSqlRule{"KX371",
                            "process Recover ",
                            logutil::GuardStack::kOmit,
                            &Config::CounterEnabledSql_,
                            "Start counter, sql",
                            "Disable counter, sql",
                            "TaskSql"};

}  // namespace

TaskActiveTranCount::TaskActiveTranCount(const TaskContext& ctx)
    : GuardedTask(kActiveRule), ctx_(ctx) {}

void TaskActiveTranCount::Run(pack::CounterPack1& p, const Config& conf) {
  // The three bands are present even when nothing runs, and the walk below indexes them without a
  // check.
  p.ActSvcSlice.assign(3, 0);
  if (conf.ActxMeterEnabled && ctx_.Active != nullptr) ctx_.Active->ReInit();
  // Ages are compared as 32-bit values.
  const auto now = static_cast<int32_t>(korvex::baselib::util::dateutil::SystemNow());
  const auto lost = static_cast<int32_t>(conf.TraceActiveTransactionLostTime);
  const auto slow = static_cast<int32_t>(conf.TraceActiveTransactionSlowTime);
  const auto very_slow = static_cast<int32_t>(conf.TraceActiveTransactionVerySlowTime);
  std::vector<int64_t> lost_seqs;
  ctx_.Contexts->ReadRunning([&](const korvex::agent::trace::TraceContext& c) {
    const int32_t e = now - static_cast<int32_t>(c.StartTime);
    // The lost test comes first, since such an age would otherwise land in the oldest band. A lost
    // transaction still counts in ActSvcCount, so that total can exceed the sum of the bands. An
    // age equal to the lost time is not lost, and one equal to a band's limit belongs to the next
    // older band.
    if (e > lost) {
      lost_seqs.push_back(c.ProfileSeq);
    } else if (e < slow) {
      p.ActSvcSlice[0]++;
    } else if (e < very_slow) {
      p.ActSvcSlice[1]++;
    } else {
      p.ActSvcSlice[2]++;
    }
    p.ActSvcCount++;
    // A client id of 0 is skipped, and the callback may be unset.
    if (c.WClientId != 0 && ctx_.AddActiveUser) ctx_.AddActiveUser(c.WClientId);
  });
  // Ending a transaction takes the dispatch lock, so after the walk.
  for (const int64_t seq : lost_seqs) ctx_.RemoveLost(seq);
}

TaskRealtimeUser::TaskRealtimeUser(const TaskContext& ctx) : GuardedTask(kUserRule), ctx_(ctx) {}

// Both switches must be on. The first one is tested alone and logs under "-02", which is why the
// start line of the second uses "-03".
bool TaskRealtimeUser::Enabled(const Config& conf) {
  if (!conf.RealtimeUserEnabled) {
    if (conf.CounterLogEnabled) logutil::Println("KX361-02", "Disable RealtimeUserEnabled");
    return false;
  }
  return Switch(conf, conf.CounterEnabledUser_, "KX361-03", "Start counter, user", "KX361-01",
                "Disable counter, user");
}

void TaskRealtimeUser::Run(pack::CounterPack1& p, const Config& /*conf*/) {
  const auto users = ctx_.RealtimeUsers();
  if (users == nullptr) return;
  auto u = std::make_shared<pack::RealtimeUserPack>();
  // The user pack takes the counter pack's time, so both belong to the same cycle.
  u->Time = p.Time;
  u->Logbits = users->GetBytes();
  ctx_.Sink->Send(std::move(u));
}

TaskHttpc::TaskHttpc(const TaskContext& ctx) : GuardedTask(kHttpcRule), ctx_(ctx) {}

void TaskHttpc::Run(pack::CounterPack1& p, const Config& conf) {
  // Resetting while reading makes each cycle report only its own calls. The totals include hosts
  // that the table below leaves out.
  const auto b = ctx_.Httpc->GetBucketReset();
  p.HttpcTime = b.Time;
  p.HttpcCount = b.Count;
  p.HttpcError = b.Error;
  if (conf.HttpcHostMeterEnabled) {
    // Hosts beyond the first 100 go with the table.
    const auto table = ctx_.Httpc->ResetStat();
    // An empty table creates no map, so HttpcMeter stays null for a cycle without calls.
    if (table != nullptr && !table->IsEmpty()) {
      p.HttpcMeter = std::make_unique<pack::HttpcMeterMap>(101, 0.75f);
      internal::PutFirst(*table, *p.HttpcMeter, kTargets, [](const auto& h) {
        auto m = std::make_shared<pack::HttpcMeter>();
        m->Time = h->Time;
        m->Count = h->Count;
        m->Error = h->Error;
        return m;
      });
    }
  }
  if (conf.ActxMeterEnabled && ctx_.Active != nullptr && ctx_.Active->StatHttpc != nullptr &&
      !ctx_.Active->StatHttpc->IsEmpty()) {
    // Running calls can exist when no call has finished or the host meter is off, so the map may
    // have to be created here. An existing one is kept, as it holds the finished calls.
    if (p.HttpcMeter == nullptr) p.HttpcMeter = std::make_unique<pack::HttpcMeterMap>(101, 0.75f);
    internal::SetActive<pack::HttpcMeter>(*ctx_.Active->StatHttpc, *p.HttpcMeter, kActiveTargets);
  }
}

TaskSql::TaskSql(const TaskContext& ctx) : GuardedTask(kSqlRule), ctx_(ctx) {}

// Follows the same steps as TaskHttpc, keyed by connection and with fetch counts and times added.
void TaskSql::Run(pack::CounterPack1& p, const Config& conf) {
  const auto b = ctx_.Sql->GetBucketReset();
  p.SqlTime = b.Time;
  p.SqlCount = b.Count;
  p.SqlError = b.Error;
  p.SqlFetchCount = b.FetchCount;
  p.SqlFetchTime = b.FetchTime;
  if (conf.SqlDbcMeterEnabled) {
    const auto table = ctx_.Sql->ResetStat();
    if (table != nullptr && !table->IsEmpty()) {
      p.SqlMeter = std::make_unique<pack::SqlMeterMap>(101, 0.75f);
      internal::PutFirst(*table, *p.SqlMeter, kTargets, [](const auto& s) {
        auto m = std::make_shared<pack::SqlMeter>();
        m->Time = s->Time;
        m->Count = s->Count;
        m->Error = s->Error;
        m->FetchCount = s->FetchCount;
        m->FetchTime = s->FetchTime;
        return m;
      });
    }
  }
  if (conf.ActxMeterEnabled && ctx_.Active != nullptr && ctx_.Active->StatSql != nullptr &&
      !ctx_.Active->StatSql->IsEmpty()) {
    // Reuses the rows of finished statements: a connection with one finished and two running
    // statements ends as one row with Count 1 and Actx 2.
    if (p.SqlMeter == nullptr) p.SqlMeter = std::make_unique<pack::SqlMeterMap>(101, 0.75f);
    internal::SetActive<pack::SqlMeter>(*ctx_.Active->StatSql, *p.SqlMeter, kActiveTargets);
  }
}

}  // namespace korvex::agent::counter
