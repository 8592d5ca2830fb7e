#pragma once

#include <cstdint>

#include "agent/counter/meter/KeyedMeter.h"

namespace korvex::agent::counter::meter {

struct HTTPCBucket {
  int32_t Count = 0;
  int64_t Time = 0;  // ms
  int32_t Error = 0;
};

/// Outgoing HTTP calls of one counter cycle, in total and per host hash
/// (httpc_host_meter_enabled; host 0 is a key like any other).
class MeterHTTPC : public KeyedMeter<HTTPCBucket> {
 public:
  void Add(int32_t host, int32_t elapsed, bool err);
};

}  // namespace korvex::agent::counter::meter
