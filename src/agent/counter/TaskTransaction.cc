/*
 * Turns the transactions finished since the last cycle into the pack's service figures: counts,
 * times, rates, estimated percentiles and caller meters. Run draws on one bucket taken from the
 * service meter, then adds the finished and the active counts per caller, in that order. The
 * bucket also feeds the alert code and, for some application types, a hit map sent as its own
 * pack. Between runs the task keeps only avg30_, the recent samples behind the smoothed rate and
 * response time.
 */
#include "agent/counter/TaskTransaction.h"

#include <cmath>
#include <memory>

#include "agent/alert/alert.h"
#include "agent/counter/callers.h"
#include "agent/trace/TraceContext.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::counter {

namespace pack = korvex::baselib::lang::pack;
namespace lang = korvex::baselib::lang;
namespace meter = korvex::agent::counter::meter;

namespace {

constexpr TaskRule kTransactionRule{"KX391",
                                    "process Recover ",
                                    korvex::util::logutil::GuardStack::kWith,
                                    &korvex::agent::config::Config::CounterEnabledTranx_,
                                    "Start counter, tran x",
                                    "Disable counter, tran x",
                                    "TaskTransaction"};

// The same limit goes to PutFirst and SetActive, so finished and active counts are held to one
// figure.
constexpr size_t kCallers = 300;
constexpr int64_t kAvgWindow = 30000;

// A null bucket gives a meter of zeros, not a null pointer. Actx is left for ActiveCounts.
std::shared_ptr<pack::TxMeter> ToTxMeter(const std::shared_ptr<meter::BucketSimple>& b) {
  auto m = std::make_shared<pack::TxMeter>();
  if (b != nullptr) {
    m->Time = b->Timesum;
    m->Count = b->Count;
    m->Error = b->Error;
  }
  return m;
}

// Takes the finished counts per caller out of the service through ResetStat, so it belongs once in
// a cycle. A null or empty statistic leaves its map in the pack unmade, while TxcallerUnknown is
// made even when its counts are zero.
void CallerMeters(pack::CounterPack1& p, meter::MeterService& service) {
  const meter::CallerStat stat = service.ResetStat();
  if (stat.StatByOID != nullptr && !stat.StatByOID->IsEmpty()) {
    p.TxcallerOidMeter = std::make_unique<pack::TxMeterMap>(101, 0.75f);
    internal::PutFirst(*stat.StatByOID, *p.TxcallerOidMeter, kCallers, ToTxMeter);
  }
  if (stat.StatByPKIND != nullptr && !stat.StatByPKIND->IsEmpty()) {
    p.TxcallerGroupMeter = std::make_unique<pack::TxMeterKeyMap>(101, 0.75f);
    internal::PutFirst(*stat.StatByPKIND, *p.TxcallerGroupMeter, kCallers, ToTxMeter);
  }
  if (stat.StatByPOID != nullptr && !stat.StatByPOID->IsEmpty()) {
    p.TxcallerPOidMeter = std::make_unique<pack::TxMeterKeyMap>(101, 0.75f);
    internal::PutFirst(*stat.StatByPOID, *p.TxcallerPOidMeter, kCallers, ToTxMeter);
  }
  p.TxcallerUnknown = std::make_unique<pack::TxMeter>();
  p.TxcallerUnknown->Time = stat.Unknown.Timesum;
  p.TxcallerUnknown->Count = stat.Unknown.Count;
  p.TxcallerUnknown->Error = stat.Unknown.Error;
}

// Adds the running transactions to the caller meters. It must follow CallerMeters, which assigns
// new objects and would drop the active counts. A missing map is made here, as when the caller
// meter is switched off or no call from such a caller finished in the interval.
void ActiveCounts(pack::CounterPack1& p, const meter::MeterActiveX& active) {
  // Without StatByOid the whole step is skipped, the unknown count included.
  if (active.StatByOid == nullptr) return;
  if (!active.StatByOid->IsEmpty()) {
    if (p.TxcallerOidMeter == nullptr) {
      p.TxcallerOidMeter = std::make_unique<pack::TxMeterMap>(101, 0.75f);
    }
    internal::SetActive<pack::TxMeter>(*active.StatByOid, *p.TxcallerOidMeter, kCallers);
  }
  if (active.StatByGroup != nullptr && !active.StatByGroup->IsEmpty()) {
    if (p.TxcallerGroupMeter == nullptr) {
      p.TxcallerGroupMeter = std::make_unique<pack::TxMeterKeyMap>(101, 0.75f);
    }
    internal::SetActive<pack::TxMeter>(*active.StatByGroup, *p.TxcallerGroupMeter, kCallers);
  }
  if (active.StatByPOid != nullptr && !active.StatByPOid->IsEmpty()) {
    if (p.TxcallerPOidMeter == nullptr) {
      p.TxcallerPOidMeter = std::make_unique<pack::TxMeterKeyMap>(101, 0.75f);
    }
    internal::SetActive<pack::TxMeter>(*active.StatByPOid, *p.TxcallerPOidMeter, kCallers);
  }
  if (p.TxcallerUnknown == nullptr) p.TxcallerUnknown = std::make_unique<pack::TxMeter>();
  p.TxcallerUnknown->Actx = active.Unknown;
}

// Types not named here still have their hit map passed to the alert code; it is just not sent as a
// pack.
bool SendsHitMap(lang::AppType t) {
  return t == lang::APP_TYPE_NODE || t == lang::APP_TYPE_PYTHON || t == lang::APP_TYPE_PHP ||
         t == lang::APP_TYPE_DOTNET || t == lang::APP_TYPE_GO || t == lang::APP_TYPE_OTEL;
}

}  // namespace

TaskTransaction::TaskTransaction(const TaskContext& ctx, lang::AppType type)
    : GuardedTask(kTransactionRule), ctx_(ctx), type_(type), avg30_(101, 0.75f) {
  // Bounds the history by number of samples; Run bounds it by age as well.
  avg30_.SetMax(6);
}

void TaskTransaction::Run(pack::CounterPack1& p, const korvex::agent::config::Config& conf) {
  // The agent's own caller key follows its identity, which a connection or a reload may change.
  korvex::agent::trace::UpdatePOID();
  // Taking the bucket also resets it, so a second call in the same run would not find these
  // figures again.
  const std::unique_ptr<meter::HitBucket> b = ctx_.Service->GetAndResetBucket();
  const int32_t n = b->Count;
  p.ServiceCount = n;
  // Guards the divisions by n. In an idle interval these fields keep what the pack came with.
  if (n > 0) {
    p.ServiceTime = b->Timesum;
    p.ServiceError = b->Error;
    p.ApdexSatisfied = b->CountSatisfied;
    p.ApdexTolerated = b->CountTolerated;
    p.ApdexTotal = b->CountTotal;
    p.TxDbcTime = static_cast<float>(b->DbcSum) / static_cast<float>(n);
    p.TxSqlTime = static_cast<float>(b->SqlSum) / static_cast<float>(n);
    p.TxHttpcTime = static_cast<float>(b->HttpcSum) / static_cast<float>(n);
  }
  if (conf.TxCallerMeterEnabled) CallerMeters(p, *ctx_.Service);
  if (conf.ActxMeterEnabled && ctx_.Active != nullptr) ActiveCounts(p, *ctx_.Active);

  int64_t arrivals = 0;
  const int64_t ms = p.CollectIntervalMs;
  // Rates need a positive interval. Without one the arrivals are not taken from the service
  // either, and ArrivalRate, Tps and RespTime stay as they came.
  if (ms > 0) {
    arrivals = ctx_.Service->TakeArrival();
    p.ArrivalRate = static_cast<float>(arrivals) * 1000.0f / static_cast<float>(ms);
    // 50 transactions in 5000 ms give a tps of 10; with a Timesum of 10000 their rtime is 200.
    const double tps = n > 0 ? 1000.0 * n / static_cast<double>(ms) : 0;
    const double rtime = n > 0 ? static_cast<double>(b->Timesum) / n : 0;
    if (conf.TpsAvg30Enabled) {
      (void)avg30_.Put(p.Time, std::make_shared<Item>(Item{tps, rtime}));
      // A plain mean over cycles: each sample weighs the same however many transactions it had,
      // and idle cycles pull both figures down with their zeros.
      double tps_sum = 0, rtime_sum = 0;
      int count = 0;
      avg30_.Visit([](int64_t) {},
                   [&](const auto& e) {
                     // With p.Time at 100000, samples from 70000 on count. The one just put lies
                     // at p.Time itself, so count is at least 1 for the divisions below.
                     if (e.GetKey() < p.Time - kAvgWindow) return;
                     tps_sum += e.GetValue()->tps;
                     rtime_sum += e.GetValue()->rtime;
                     count++;
                   });
      p.Tps = static_cast<float>(tps_sum / count);
      p.RespTime = static_cast<int32_t>(rtime_sum / count);
    } else {
      p.Tps = static_cast<float>(tps);
      p.RespTime = static_cast<int32_t>(rtime);
    }
  }
  if (conf.DebugTxCounterEnabled) {
    korvex::util::logutil::Infof(
        "KX391-03",
        "No Counter service_cnt=%d, service_resp=%d, apdex=%d, %d, %d, arrival=%d, %f, tps=%f, "
        "resp=%d",
        p.ServiceCount, p.ServiceTime, p.ApdexSatisfied, p.ApdexTolerated, p.ApdexTotal, arrivals,
        p.ArrivalRate, p.Tps, p.RespTime);
  }
  // Called for every type, and before the hit map is stamped and sent.
  korvex::agent::alert::SendHitMapEvents(*ctx_.Service, *b, conf, *ctx_.Sink);
  if (SendsHitMap(type_)) {
    auto& hit = b->Hitmap;
    // Time and identity are copied from the counter pack, so both packs of a cycle agree.
    hit->Time = p.Time;
    hit->Pcode = p.Pcode;
    hit->Oid = p.Oid;
    hit->Okind = conf.OKIND;
    hit->Onode = conf.ONODE;
    ctx_.Sink->Send(hit);
  }
  double s = 0;
  // Standard deviation, as the root of the mean square less the squared mean. Times of 100 and 300
  // give a Timesum of 400 and a TimeSqrSum of 100000; 50000 less 40000 leaves 10000, so s is 100.
  if (n > 0 && b->TimeSqrSum != 0) {
    const double mean = static_cast<double>(b->Timesum) / n;
    // The absolute value keeps a difference that rounding pushed just below zero from turning the
    // root into NaN.
    s = std::sqrt(std::abs(static_cast<double>(b->TimeSqrSum) / n - mean * mean));
    if (std::isnan(s)) s = 0;
  }
  // The factors are the 90 and 95 percent points of the normal distribution, so both results are
  // estimates and not measured percentiles. A RespTime of 200 with s at 100 gives 328 and 364.
  // With the 30-second average on, RespTime can span several cycles while s covers this one alone.
  p.Resp90 = static_cast<int32_t>(p.RespTime + 1.282 * s);
  p.Resp95 = static_cast<int32_t>(p.RespTime + 1.645 * s);
  p.TimeSqrSum = b->TimeSqrSum;
}

}  // namespace korvex::agent::counter
