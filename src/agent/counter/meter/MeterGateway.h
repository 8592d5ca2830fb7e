#pragma once

#include <cstdint>
#include <mutex>

namespace korvex::agent::counter::meter {

struct GatewayBucket {
  int32_t Count = 0;
  int32_t ErrCount = 0;
  int64_t Time = 0;     // total ms
  int64_t GWTime = 0;   // ms spent in the gateway
  int64_t APITime = 0;  // ms spent in the API behind it
};

/// API-gateway timings of the transactions of one tag-counter period.
class MeterGateway {
 public:
  /// One transaction; err is its error id, a failure when not 0. url is not used.
  void Add(int32_t url, int32_t total, int32_t gw, int32_t api, int64_t err);
  /// The period's bucket; a zeroed one takes its place.
  GatewayBucket GetBucketReset();
  void Clear() { (void)GetBucketReset(); }

 private:
  std::mutex mu_;
  GatewayBucket bucket_;  // guarded by mu_
};

}  // namespace korvex::agent::counter::meter
