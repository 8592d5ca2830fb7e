/*
 * Sums gateway timings and failures under one lock, so a bucket taken by the reader holds whole
 * transactions only.
 */
#include "agent/counter/meter/MeterGateway.h"

#include <utility>

#include "agent/counter/meter/meter.h"

namespace korvex::agent::counter::meter {

void MeterGateway::Add(int32_t /*url*/, int32_t total, int32_t gw, int32_t api, int64_t err) {
  std::lock_guard lock(mu_);
  bucket_.Count++;
  bucket_.Time += total;
  bucket_.GWTime += gw;
  bucket_.APITime += api;
  // The id itself is not kept: any value other than 0 adds one failure.
  if (err != 0) bucket_.ErrCount++;
}

GatewayBucket MeterGateway::GetBucketReset() {
  std::lock_guard lock(mu_);
  return std::exchange(bucket_, GatewayBucket{});
}

MeterGateway& GetInstanceMeterGateway() {
  static MeterGateway* const instance = new MeterGateway();
  return *instance;
}

}  // namespace korvex::agent::counter::meter
