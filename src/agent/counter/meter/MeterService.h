#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/config/Config.h"
#include "baselib/lang/pack/HitMapPack1.h"
#include "baselib/lang/service/TxRecord.h"
#include "baselib/util/hmap/IntKeyLinkedMap.h"
#include "baselib/util/hmap/LinkedMap.h"

namespace korvex::agent::counter::meter {

// Caller tables: 309 buckets at load factor 1.0, the oldest entry evicted by the 308th key.
inline constexpr int64_t CALLER_TABLE_BUCKETS = 309;
inline constexpr float CALLER_TABLE_LOAD = 1.0f;
inline constexpr int64_t CALLER_TABLE_MAX = 307;

/// The meter of one caller: transactions that another monitored object started.
struct BucketSimple {
  int32_t Count = 0;
  int64_t Timesum = 0;
  int64_t DbcSum = 0;
  int64_t SqlSum = 0;
  int64_t HttpcSum = 0;
  int32_t Error = 0;
};

/// The finished transactions of one counter cycle.
struct HitBucket {
  std::shared_ptr<korvex::baselib::lang::pack::HitMapPack1> Hitmap =
      std::make_shared<korvex::baselib::lang::pack::HitMapPack1>();
  int32_t Count = 0;
  int32_t CountSatisfied = 0;
  int32_t CountTolerated = 0;
  int32_t CountTotal = 0;
  int64_t Timesum = 0;
  int64_t DbcSum = 0;
  int64_t SqlSum = 0;
  int64_t HttpcSum = 0;
  int32_t Error = 0;
  int64_t TimeSqrSum = 0;
  int32_t TimeMin = 0;  // 0: none yet (a 0 ms transaction leaves it unset)
  int32_t TimeMax = 0;
};

using CallerOidTable = korvex::baselib::util::hmap::IntKeyLinkedMap<BucketSimple>;
// Keyed by baselib/lang PKIND or POID.
using CallerKeyTable = korvex::baselib::util::hmap::LinkedMap<BucketSimple>;

/// The caller tables of a cycle, taken out of the meter by ResetStat. A table is null when it
/// held no entry and so was left in place.
struct CallerStat {
  std::unique_ptr<CallerOidTable> StatByOID;    // caller object id of the agent's own project
  std::unique_ptr<CallerKeyTable> StatByPKIND;  // {caller project code, caller kind}
  std::unique_ptr<CallerKeyTable> StatByPOID;   // {caller project code, caller object id}
  BucketSimple Unknown;                         // caller object id 0
};

/// The vertical hit-map alert that is due: the percent of slow columns with hits and the level.
struct HitMapVerticalOver {
  int32_t Percent = 0;
  uint8_t Level = 0;
};

/// Sums every transaction that ends in the current counter cycle: counts, times, apdex classes,
/// the 120-column hit map and the per-caller meters, and counts transaction starts. Feeders call
/// Add, AddVirtualTx and AddArrival from any thread; the counter thread takes the cycle's bucket
/// and caller tables, each swap installing fresh ones, so a bucket once taken is no longer written.
class MeterService {
 public:
  MeterService();
  MeterService(const MeterService&) = delete;
  MeterService& operator=(const MeterService&) = delete;

  /// One finished transaction. A negative Elapsed is set to 0 in the record, and the record's
  /// Apdex is set to 2 (satisfied) or 1 (tolerated) when it is in a class. ownPcode is the
  /// agent's own project code: a caller of that project is metered by object id.
  void Add(korvex::baselib::lang::service::TxRecord& tx, int64_t mCallerPcode, int32_t mCallerOkind,
           int32_t mCallerOid, int64_t ownPcode);
  /// The hit map alone, with Elapsed as it is.
  void AddVirtualTx(const korvex::baselib::lang::service::TxRecord& tx);

  /// One transaction start.
  void AddArrival() { arrival_.fetch_add(1, std::memory_order_relaxed); }
  /// The starts counted since the last call; the count restarts from 0 in the same step.
  int64_t TakeArrival() { return arrival_.exchange(0, std::memory_order_relaxed); }

  /// The current cycle's bucket; a fresh one takes its place.
  std::unique_ptr<HitBucket> GetAndResetBucket();
  /// A copy of the current bucket (its hit map copied too).
  HitBucket GetBucket() const;

  /// Takes the caller tables that hold entries, and Unknown when it counted anything; empty ones
  /// take their place. Adds that come later count in the next cycle.
  CallerStat ResetStat();
  /// A fresh bucket, then ResetStat.
  void Clear();

  /// The vertical alert's condition on a taken bucket, timed on the agent clock across cycles:
  /// due once the share of columns 20..119 with hits (and errors, with
  /// hitmap_ver_event_error_only) has been at least hitmap_ver_event_warn_percent for
  /// hitmap_ver_event_duration ms. Counter thread only.
  std::optional<HitMapVerticalOver> ProcessVerticalEvent(const HitBucket& b,
                                                         const korvex::agent::config::Config& conf);
  /// The horizontal alert's condition: due once some column from that of
  /// hitmap_hoirz_event_basetime up has had hits for hitmap_horiz_event_duration ms; the result
  /// is the start time of the lowest such column. Counter thread only.
  std::optional<int32_t> ProcessHorizontalEvent(const HitBucket& b,
                                                const korvex::agent::config::Config& conf);

 private:
  static std::unique_ptr<CallerOidTable> NewOidTable();
  static std::unique_ptr<CallerKeyTable> NewKeyTable();
  static void AddCaller(BucketSimple& c, int64_t e, bool error);

  std::atomic<int64_t> arrival_{0};
  // Held for a whole Add and for each swap: a taken bucket or table has no writer left.
  mutable std::mutex mu_;
  std::unique_ptr<HitBucket> bucket_;              // guarded by mu_
  std::unique_ptr<CallerOidTable> stat_by_oid_;    // guarded by mu_
  std::unique_ptr<CallerKeyTable> stat_by_pkind_;  // guarded by mu_
  std::unique_ptr<CallerKeyTable> stat_by_poid_;   // guarded by mu_
  BucketSimple unknown_;                           // guarded by mu_

  // When each alert condition began (agent clock ms; 0: not holding).
  std::atomic<int64_t> last_ver_over_start_{0};
  std::atomic<int64_t> last_horiz_over_start_{0};
};

}  // namespace korvex::agent::counter::meter
