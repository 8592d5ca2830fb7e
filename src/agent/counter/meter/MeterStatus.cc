/*
 * Adds up HTTP statuses and elapsed times for one period, by class and by single status. Add feeds
 * both views under one lock; GetBucketReset and ResetStat each swap in empty state under that lock
 * and hand the old state to the caller.
 */
#include "agent/counter/meter/MeterStatus.h"

#include <utility>

#include "agent/config/config.h"
#include "agent/counter/meter/internal.h"
#include "agent/counter/meter/meter.h"

namespace korvex::agent::counter::meter {

namespace {

void Count(StatusBucket& b, int32_t elapsed) {
  b.Count++;
  b.Time += elapsed;
}

}  // namespace

MeterStatus::MeterStatus() : stat_(internal::NewKeyTable<StatusBucket>()) {}

void MeterStatus::Add(int32_t status, int32_t elapsed) {
  const bool per_status =
      status != 0 && korvex::agent::config::GetConfig()->ConfStat.TxStatusMeterEnabled;
  std::lock_guard lock(mu_);
  // Integer division picks the class: 299 gives 2 and 404 gives 4, while -404 gives -4 and falls
  // to default.
  switch (status / 100) {
    case 2:
      Count(buckets_.Bucket200, elapsed);
      break;
    case 4:
      Count(buckets_.Bucket400, elapsed);
      break;
    case 5:
      Count(buckets_.Bucket500, elapsed);
      break;
    default:
      break;
  }
  if (per_status) Count(internal::Entry(*stat_, status), elapsed);
}

StatusBuckets MeterStatus::GetBucketReset() {
  std::lock_guard lock(mu_);
  return std::exchange(buckets_, StatusBuckets{});
}

std::unique_ptr<MeterStatus::Table> MeterStatus::ResetStat() {
  // Allocated before the lock is taken, so feeders wait only for a pointer swap.
  auto fresh = internal::NewKeyTable<StatusBucket>();
  std::lock_guard lock(mu_);
  return std::exchange(stat_, std::move(fresh));
}

void MeterStatus::Clear() {
  (void)GetBucketReset();
  (void)ResetStat();
}

MeterStatus& GetInstanceMeterStatus() {
  static MeterStatus* const instance = new MeterStatus();
  return *instance;
}

}  // namespace korvex::agent::counter::meter
