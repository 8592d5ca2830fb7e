#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "baselib/util/hmap/IntIntMap.h"

namespace korvex::agent::counter::meter {

/// The connection counts of the DB pools sampled in one period, by pool-URL hash.
struct ConnPoolBucket {
  ConnPoolBucket();
  korvex::baselib::util::hmap::IntIntMap& GetActiveMap() { return *Active; }
  korvex::baselib::util::hmap::IntIntMap& GetIdleMap() { return *InActive; }

  std::unique_ptr<korvex::baselib::util::hmap::IntIntMap> Active;
  std::unique_ptr<korvex::baselib::util::hmap::IntIntMap> InActive;
};

// Pools held per period: the pools of a process are few; more are refused, not grown without end.
inline constexpr int64_t CONN_POOL_MAX = 1000;

/// The DB connection-pool samples of one counter cycle; the latest sample of a pool replaces the
/// earlier one.
class MeterConnPool {
 public:
  MeterConnPool() : bucket_(std::make_unique<ConnPoolBucket>()) {}
  MeterConnPool(const MeterConnPool&) = delete;
  MeterConnPool& operator=(const MeterConnPool&) = delete;

  /// One pool sample; a new pool beyond CONN_POOL_MAX in the period is dropped.
  void AddDBConnPool(int32_t urlHash, int32_t actCnt, int32_t inactCnt);
  /// The period's samples; an empty bucket takes their place.
  std::unique_ptr<ConnPoolBucket> GetBucketReset();
  void Clear() { (void)GetBucketReset(); }

 private:
  std::mutex mu_;
  std::unique_ptr<ConnPoolBucket> bucket_;  // guarded by mu_
};

}  // namespace korvex::agent::counter::meter
