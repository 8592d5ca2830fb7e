/*
 * Turns child transactions cut out of a larger one into profile packs of their own. Add runs on
 * the caller's thread and copies the parent's counters into a ChildTx, so the worker thread never
 * touches the parent's TraceContext. The worker then builds the pack in ToPack, which also sends
 * the service name to the text dictionary and counts the record in the meter, and hands the result
 * to the zip thread.
 */
#include "agent/trace/ProfileVirtualTxThread.h"

#include <utility>

#include "agent/config/config.h"
#include "agent/counter/meter/MeterService.h"
#include "agent/counter/meter/meter.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/trace/TraceContext.h"
#include "agent/trace/ZipProfileThread.h"
#include "agent/trace/internal.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/step/ResultSetStep.h"
#include "baselib/lang/step/step.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/hash/hash.h"
#include "error/Error.h"
#include "lang/conf/conf.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

namespace {
namespace pack = korvex::baselib::lang::pack;
namespace step = korvex::baselib::lang::step;
namespace value = korvex::baselib::lang::value;
namespace logutil = korvex::util::logutil;

// The thread waits for a child without a time limit: a long wait, ended by a child or by Stop.
constexpr int64_t CHILD_WAIT = 3600000;

void PutLong(value::MapValue& m, const char* key, int64_t v) {
  m.Put(key, value::NewDecimalValue(v));
}
}  // namespace

ProfileVirtualTxThread::Hooks ProfileVirtualTxThread::DefaultHooks() {
  Hooks h;
  h.Config = [] { return korvex::agent::config::GetConfig(); };
  // Whatever profile_zip_enabled says: children always travel in zip packs.
  h.ToZip = [](PackPtr p) { GetInstanceZipProfileThread().Add(std::move(p)); };
  h.Text = [](uint8_t kind, int32_t hash, std::string text) {
    TraceSink().SendHashText(kind, hash, text);
  };
  h.Meter = [](const korvex::baselib::lang::service::TxRecord& r) {
    korvex::agent::counter::meter::GetInstanceMeterService().AddVirtualTx(r);
  };
  h.Pcode = [] { return korvex::agent::secure::GetSecurityMaster().PCODE(); };
  h.Oid = [] { return korvex::agent::secure::GetSecurityMaster().OID(); };
  return h;
}

ProfileVirtualTxThread::ProfileVirtualTxThread(Hooks hooks)
    : QueueWorker(
          {.Capacity = hooks.Config()->ConfTrace.TraceTxSplitQueueSize,
           .Loop = {
               .Stop = [this] { return hooks_.Config()->Shutdown; },
               // A child that fails is dropped without a line: it is one transaction of the
               // many a split makes, and its parent still goes out.
               .Failed = [](std::exception_ptr) {},
               .OnExit = [] { logutil::Infoln("KX211-10", "Shutdown ProfileVirtualTxThread"); }}},
          [] { return CHILD_WAIT; },
          [this](std::vector<ChildPtr>& taken, int64_t) {
            for (const ChildPtr& x : taken) hooks_.ToZip(ToPack(*x));
          }),
      hooks_(std::move(hooks)) {}

// The loop's lambdas read hooks_, so the thread has to be joined before the members are destroyed.
ProfileVirtualTxThread::~ProfileVirtualTxThread() {
  Stop();
  Join();
}

// The parent is read only during this call and may go on changing afterwards. Steps and service
// are moved into the child, and the worker later rewrites the steps' start times, so the caller
// must not go on using the step objects.
bool ProfileVirtualTxThread::Add(int64_t etime, std::string service, int64_t childTxid,
                                 int32_t childStart, int32_t childElapsed,
                                 const TraceContext& parent, StepList steps) {
  auto x = std::make_shared<ChildTx>();
  x->etime = etime;
  x->childStart = childStart;
  x->parentTxid = parent.Txid;
  x->childTxid = childTxid;
  x->steps = std::move(steps);
  x->service = std::move(service);
  x->childElapsed = childElapsed;
  x->sqlCount = parent.SqlCount;
  x->sqlTime = parent.SqlTime;
  x->rsCount = parent.RsCount;
  x->rsTime = static_cast<int32_t>(parent.RsTime);
  x->httpcCount = parent.HttpcCount;
  x->httpcTime = parent.HttpcTime;
  x->dbcTime = parent.DbcTime;
  return Queue.Put(std::move(x));  // refused when full: the child is lost
}

void ProfileVirtualTxThread::Run() {
  Queue.SetCapacity(hooks_.Config()->ConfTrace.TraceTxSplitQueueSize);
}

// Changes the steps in place, so it may run only once per child: with childStart 200, a step at
// 250 moves to 50, and a second call would move it to -150.
std::shared_ptr<pack::ProfilePack> ProfileVirtualTxThread::ToPack(ChildTx& x) const {
  auto p = std::make_shared<pack::ProfilePack>();
  p->Pcode = hooks_.Pcode();
  p->Oid = hooks_.Oid();
  p->Time = x.etime;
  const int32_t h = korvex::baselib::util::hash::HashStr(x.service);
  // The record carries only the hash, so the name itself goes to the dictionary. This happens
  // before the check for steps, so a child that is then rejected has still sent its name.
  hooks_.Text(pack::TEXT_SERVICE, h, x.service);
  auto& r = p->Transaction;
  r.Txid = x.childTxid;
  r.Mcaller = x.parentTxid;
  r.EndTime = x.etime;
  r.Service = h;
  r.Elapsed = x.childElapsed;
  // Has to come before front() below, which is undefined on an empty list. The throw also skips
  // the meter, so a rejected child is not counted.
  if (x.steps.empty()) throw korvex::Error("virtual transaction without steps");
  r.Fields = value::NewMapValue();
  value::MapValue& f = *r.Fields;
  PutLong(f, "ParentTxid", x.parentTxid);
  f.Put("TxType", value::NewTextValue("Virtual"));
  PutLong(f, "FirstStepIdx", x.steps.front()->GetIndex());
  // A negative childStart means no offset is applied: the steps keep their times, the record gets
  // no sums from them, and no Parent fields beyond ParentTxid are written. Otherwise the offset is
  // subtracted in unsigned arithmetic, where an overflow wraps instead of being undefined.
  if (x.childStart >= 0) {
    for (const StepPtr& st : x.steps) {
      // The child's steps start at its own time 0.
      st->SetStartTime(static_cast<int32_t>(static_cast<uint32_t>(st->GetStartTime()) -
                                            static_cast<uint32_t>(x.childStart)));
      const int32_t elapsed = st->GetElapsed();
      // Builds the child's own counters from its steps alone; the parent's go into separate fields
      // below. Steps of other types are shifted in time but add to no counter.
      switch (st->GetStepType()) {
        case step::STEP_SQL_X:
          internal::Add32(r.SqlCount, 1);
          internal::Add32(r.SqlTime, elapsed);
          break;
        case step::STEP_HTTPCALL_X:
          internal::Add32(r.HttpcCount, 1);
          internal::Add32(r.HttpcTime, elapsed);
          break;
        case step::STEP_RESULTSET:
          internal::Add32(r.SqlFetchCount, static_cast<const step::ResultSetStep&>(*st).Fetch);
          internal::Add32(r.SqlFetchTime, elapsed);
          break;
        case step::STEP_DBC:
          internal::Add32(r.DbcTime, elapsed);
          break;
        default:
          break;
      }
    }
    // The parent's elapsed time at the cut: a child that starts at 200 and lasts 300 gives 500.
    // One operand is widened first so that the sum cannot overflow 32 bits.
    PutLong(f, "ParentElapsed", static_cast<int64_t>(x.childElapsed) + x.childStart);
    const std::pair<const char*, int32_t> parents[] = {
        {"ParentSqlCount", x.sqlCount},        {"ParentSqlTime", x.sqlTime},
        {"ParentHttpCallCount", x.httpcCount}, {"ParentHttpCallTime", x.httpcTime},
        {"ParentFetchCount", x.rsCount},       {"ParentFetchTime", x.rsTime},
        {"ParentDbcTime", x.dbcTime},
    };
    for (const auto& [key, v] : parents) {
      // Counters of zero or less are left out, so a missing field means the parent had nothing to
      // report there.
      if (v > 0) PutLong(f, key, v);
    }
  }
  // Error level 0: the hit map counts the child as a success.
  hooks_.Meter(r);
  // Follows the loop so that the profile is set from steps already on the child's own time.
  p->SetProfile(x.steps);
  return p;
}

ProfileVirtualTxThread& GetInstanceProfileVirtualTxThread() {
  return korvex::lang::conf::StartedObservedSingleton<ProfileVirtualTxThread>(
      "ProfileVirtualTxThread", [] {
        return std::make_shared<ProfileVirtualTxThread>(ProfileVirtualTxThread::DefaultHooks());
      });
}

}  // namespace korvex::agent::trace
