/*
 * Sums finished transactions into one bucket and a set of per-caller tables, and lets another
 * thread take both away while feeders go on adding. Add classes a transaction by the apdex time,
 * books it in the bucket and then under its caller. Bucket and tables share one mutex, and a take
 * swaps in fresh objects under it. The two alert checks work without that mutex on a bucket
 * already taken, and keep between cycles just the time their condition began.
 */
#include "agent/counter/meter/MeterService.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "agent/config/config.h"
#include "agent/counter/meter/internal.h"
#include "agent/counter/meter/meter.h"
#include "baselib/lang/PKIND.h"
#include "baselib/lang/POID.h"
#include "baselib/lang/lang.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"

namespace korvex::agent::counter::meter {

namespace lang = korvex::baselib::lang;
namespace pack = korvex::baselib::lang::pack;
using korvex::agent::config::Config;
using korvex::baselib::lang::service::TxRecord;

namespace {

bool IsError(const TxRecord& tx) { return tx.ErrorLevel >= lang::EVENT_LEVEL_WARNING; }

// A condition that must hold for `duration` ms: the time it began is kept in `start` across
// cycles and cleared when the condition fails or the alert becomes due.
bool HeldLongEnough(std::atomic<int64_t>& start, bool holds, int64_t duration) {
  if (!holds) {
    start.store(0, std::memory_order_relaxed);
    return false;
  }
  const int64_t now = korvex::baselib::util::dateutil::SystemNow();
  int64_t began = start.load(std::memory_order_relaxed);
  if (began == 0) {
    began = now;
    start.store(now, std::memory_order_relaxed);
  }
  // With a duration of 5000 and a start at 10000, a call at 14999 is not yet due and one at 15000
  // is. A duration of 0 is due in the first cycle that holds.
  if (now - began < duration) return false;
  // Clearing the start makes a condition that goes on holding wait the full duration again,
  // instead of being due in each further cycle.
  start.store(0, std::memory_order_relaxed);
  return true;
}

bool Counts(const pack::HitMapPack1& m, size_t column, bool error_only) {
  return m.Hit[column] > 0 && (!error_only || m.Error[column] > 0);
}

}  // namespace

MeterService::MeterService()
    : bucket_(std::make_unique<HitBucket>()),
      stat_by_oid_(NewOidTable()),
      stat_by_pkind_(NewKeyTable()),
      // Bounded from the start like the tables that replace it: callers come from the probes.
      stat_by_poid_(NewKeyTable()) {}

std::unique_ptr<CallerOidTable> MeterService::NewOidTable() {
  auto t = std::make_unique<CallerOidTable>(CALLER_TABLE_BUCKETS, CALLER_TABLE_LOAD);
  t->SetMax(CALLER_TABLE_MAX);
  return t;
}

std::unique_ptr<CallerKeyTable> MeterService::NewKeyTable() {
  auto t = std::make_unique<CallerKeyTable>(CALLER_TABLE_BUCKETS, CALLER_TABLE_LOAD);
  t->SetMax(CALLER_TABLE_MAX);
  return t;
}

// The caller must hold mu_. The DB, SQL and HTTP-call sums are left alone here; Add fills them for
// callers of the own project.
void MeterService::AddCaller(BucketSimple& c, int64_t e, bool error) {
  c.Count++;
  c.Timesum += e;
  if (error) c.Error++;
}

void MeterService::Add(TxRecord& tx, int64_t mCallerPcode, int32_t mCallerOkind, int32_t mCallerOid,
                       int64_t ownPcode) {
  // Clamped before anything reads it, so that a negative time cannot lower the sums or enter the
  // squares as a large positive number.
  if (tx.Elapsed < 0) tx.Elapsed = 0;
  const int32_t e = tx.Elapsed;
  const bool error = IsError(tx);
  const auto read = [](const korvex::agent::config::Config& c) {
    // The apdex time is widened to 64 bits so that 4 * apdex below cannot overflow.
    return std::tuple{int64_t{c.ApdexTime}, c.TxCallerMeterEnabled, c.TxCallerMeterPKindEnabled};
  };
  const auto [apdex, callers, by_kind] = korvex::agent::config::ReadConfig(read);
  // With an apdex time of 1200, up to 1200 ms gives 2 and 1201 to 4800 gives 1. A failed or slower
  // transaction keeps the Apdex value it came with.
  if (!error) {
    if (e <= apdex) {
      tx.Apdex = 2;
    } else if (e <= 4 * apdex) {
      tx.Apdex = 1;
    }
  }

  std::lock_guard lock(mu_);
  HitBucket& b = *bucket_;
  b.Count++;
  b.Timesum += e;
  b.DbcSum += tx.DbcTime;
  b.SqlSum += tx.SqlTime;
  b.HttpcSum += tx.HttpcTime;
  b.CountTotal++;
  if (error) {
    b.Error++;
  } else if (e <= apdex) {
    b.CountSatisfied++;
  } else if (e <= 4 * apdex) {
    b.CountTolerated++;
  }
  // Elapsed times come from the probes: two squares near the 32-bit limit already pass the 64-bit
  // one, so the sum wraps as the collector's counters do instead of overflowing.
  b.TimeSqrSum = static_cast<int64_t>(static_cast<uint64_t>(b.TimeSqrSum) +
                                      static_cast<uint64_t>(int64_t{e} * e));
  b.TimeMax = std::max(b.TimeMax, e);
  b.TimeMin = b.TimeMin == 0 ? e : std::min(b.TimeMin, e);
  b.Hitmap->Add(e, error);

  if (!callers) return;
  // Without a caller object there is no key to meter by, so the transaction counts as unknown and
  // skips the table by kind too.
  if (mCallerOid == 0) {
    AddCaller(unknown_, e, error);
    return;
  }
  if (mCallerPcode == ownPcode) {
    BucketSimple& c = internal::Entry(*stat_by_oid_, mCallerOid);
    AddCaller(c, e, error);
    c.DbcSum += tx.DbcTime;
    c.SqlSum += tx.SqlTime;
    c.HttpcSum += tx.HttpcTime;
  } else {
    AddCaller(
        internal::Entry<BucketSimple>(*stat_by_poid_, lang::POID(mCallerPcode, mCallerOid),
                                      [&] { return lang::NewPOID(mCallerPcode, mCallerOid); }),
        e, error);
  }
  // Counted in addition to one of the two tables above, so adding the tables together would count
  // a transaction twice.
  if (by_kind) {
    AddCaller(
        internal::Entry<BucketSimple>(*stat_by_pkind_, lang::PKIND(mCallerPcode, mCallerOkind),
                                      [&] { return lang::NewPKIND(mCallerPcode, mCallerOkind); }),
        e, error);
  }
}

void MeterService::AddVirtualTx(const TxRecord& tx) {
  const bool error = IsError(tx);
  std::lock_guard lock(mu_);
  bucket_->Hitmap->Add(tx.Elapsed, error);
}

std::unique_ptr<HitBucket> MeterService::GetAndResetBucket() {
  // Allocated before the lock is taken, so that feeders wait for no more than the exchange of a
  // pointer.
  auto fresh = std::make_unique<HitBucket>();
  std::lock_guard lock(mu_);
  return std::exchange(bucket_, std::move(fresh));
}

HitBucket MeterService::GetBucket() const {
  std::lock_guard lock(mu_);
  HitBucket copy = *bucket_;
  // Copying the bucket copies just the pointer to its hit map; without a map of its own the copy
  // would share one that Add goes on writing after the lock is released.
  copy.Hitmap = std::make_shared<pack::HitMapPack1>(*bucket_->Hitmap);
  return copy;
}

CallerStat MeterService::ResetStat() {
  // All three are made ahead of the lock. Those not needed are freed after it is released, because
  // locals are destroyed in reverse order.
  auto oid = NewOidTable();
  auto pkind = NewKeyTable();
  auto poid = NewKeyTable();
  CallerStat out;
  std::lock_guard lock(mu_);
  if (stat_by_oid_->Size() > 0) out.StatByOID = std::exchange(stat_by_oid_, std::move(oid));
  if (stat_by_pkind_->Size() > 0) {
    out.StatByPKIND = std::exchange(stat_by_pkind_, std::move(pkind));
  }
  if (stat_by_poid_->Size() > 0) out.StatByPOID = std::exchange(stat_by_poid_, std::move(poid));
  if (unknown_.Count > 0) out.Unknown = std::exchange(unknown_, BucketSimple{});
  return out;
}

// Each call takes the lock for itself, so a transaction added between them stays in the new bucket
// while its caller entry is dropped. The arrival count and the alert start times are not touched.
void MeterService::Clear() {
  (void)GetAndResetBucket();
  (void)ResetStat();
}

std::optional<HitMapVerticalOver> MeterService::ProcessVerticalEvent(const HitBucket& b,
                                                                     const Config& conf) {
  // The columns watched are 100 in number, so the count of those with hits is already the
  // percentage: 35 columns are 35 percent.
  int32_t n = 0;
  for (size_t c = pack::HITMAP_VERTICAL_INDEX; c < pack::HITMAP_LENGTH; c++) {
    if (Counts(*b.Hitmap, c, conf.HitMapVerEventErrorOnly)) n++;
  }
  if (!HeldLongEnough(last_ver_over_start_, n >= conf.HitMapVerEventWarningPercent,
                      conf.HitMapVerEventDuration)) {
    return std::nullopt;
  }
  // The duration is timed against the warning limit alone; the level follows from the count of the
  // cycle in which the alert becomes due.
  const bool fatal = n >= conf.HitMapVerEventFatalPercent;
  return HitMapVerticalOver{
      n, static_cast<uint8_t>(fatal ? lang::EVENT_LEVEL_CRITICAL : lang::EVENT_LEVEL_WARNING)};
}

std::optional<int32_t> MeterService::ProcessHorizontalEvent(const HitBucket& b,
                                                            const Config& conf) {
  // A negative base time watches every column.
  const int32_t first = pack::HitMapIndex(std::max(conf.HitMapHorizEventBasetime, 0));
  int32_t found = -1;
  for (int32_t c = first; c < pack::HITMAP_LENGTH && found < 0; c++) {
    if (Counts(*b.Hitmap, static_cast<size_t>(c), conf.HitMapHorizEventErrorOnly)) found = c;
  }
  // Any watched column keeps the time running: hits may move from one column to another between
  // cycles, and the result names the lowest of the last cycle.
  if (!HeldLongEnough(last_horiz_over_start_, found >= 0, conf.HitMapHorizEventDuration)) {
    return std::nullopt;
  }
  return static_cast<int32_t>(pack::HitMapTime(found));
}

MeterService& GetInstanceMeterService() {
  // Never destroyed: feeders may still end transactions during exit.
  static MeterService* const instance = new MeterService();
  return *instance;
}

}  // namespace korvex::agent::counter::meter
