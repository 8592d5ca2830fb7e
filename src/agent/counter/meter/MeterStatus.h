#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "baselib/util/hmap/IntKeyLinkedMap.h"

namespace korvex::agent::counter::meter {

struct StatusBucket {
  int32_t Count = 0;
  int64_t Time = 0;  // ms
};

/// The class buckets of one period: 2xx, 4xx and 5xx.
struct StatusBuckets {
  StatusBucket Bucket200;
  StatusBucket Bucket400;
  StatusBucket Bucket500;
};

/// HTTP status codes of the transactions of one tag-counter period: by class, and per status
/// (tx_status_meter_enabled) in a bounded table.
class MeterStatus {
 public:
  using Table = korvex::baselib::util::hmap::IntKeyLinkedMap<StatusBucket>;

  MeterStatus();
  MeterStatus(const MeterStatus&) = delete;
  MeterStatus& operator=(const MeterStatus&) = delete;

  /// One transaction. Classes other than 2, 4 and 5 reach no class bucket; status 0 nothing.
  void Add(int32_t status, int32_t elapsed);
  /// The class buckets of the period; zeroed ones take their place.
  StatusBuckets GetBucketReset();
  /// The per-status table of the period, for the reader to walk; an empty one takes its place.
  std::unique_ptr<Table> ResetStat();
  /// Zeroed class buckets and an empty table.
  void Clear();

 private:
  std::mutex mu_;
  StatusBuckets buckets_;        // guarded by mu_
  std::unique_ptr<Table> stat_;  // guarded by mu_
};

}  // namespace korvex::agent::counter::meter
