/*
 * Keeps the latest active and idle counts per pool until the reader takes the whole bucket in one
 * swap.
 */
#include "agent/counter/meter/MeterConnPool.h"

#include <utility>

#include "agent/counter/meter/meter.h"

namespace korvex::agent::counter::meter {

namespace hmap = korvex::baselib::util::hmap;

ConnPoolBucket::ConnPoolBucket()
    : Active(std::make_unique<hmap::IntIntMap>(101, 0.75f)),
      InActive(std::make_unique<hmap::IntIntMap>(101, 0.75f)) {}

void MeterConnPool::AddDBConnPool(int32_t urlHash, int32_t actCnt, int32_t inactCnt) {
  std::lock_guard lock(mu_);
  ConnPoolBucket& b = *bucket_;
  // At the limit a known pool is still updated; only a new one is refused. Testing Active is
  // enough, as both maps get the same keys.
  if (b.Active->Size() >= CONN_POOL_MAX && !b.Active->ContainsKey(urlHash)) return;
  (void)b.Active->Put(urlHash, actCnt);
  (void)b.InActive->Put(urlHash, inactCnt);
}

std::unique_ptr<ConnPoolBucket> MeterConnPool::GetBucketReset() {
  // Built before locking, so that samplers do not wait for the allocation.
  auto fresh = std::make_unique<ConnPoolBucket>();
  std::lock_guard lock(mu_);
  return std::exchange(bucket_, std::move(fresh));
}

MeterConnPool& GetInstanceConnPool() {
  static MeterConnPool* const instance = new MeterConnPool();
  return *instance;
}

}  // namespace korvex::agent::counter::meter
