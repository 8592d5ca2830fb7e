#pragma once

#include <cstdint>

#include "agent/counter/meter/KeyedMeter.h"

namespace korvex::agent::counter::meter {

struct SQLBucket {
  int32_t Count = 0;
  int64_t Time = 0;  // ms
  int32_t Error = 0;
  int64_t FetchCount = 0;  // rows fetched
  int64_t FetchTime = 0;   // ms
};

/// SQL statements of one counter cycle, in total and per DB connection (sql_dbc_meter_enabled).
class MeterSQL : public KeyedMeter<SQLBucket> {
 public:
  /// One statement; the connection's bucket too unless dbc is 0.
  void Add(int32_t dbc, int32_t elapsed, bool err);
  /// Rows fetched: the totals only, whatever dbc is.
  void AddFetch(int32_t dbc, int32_t count, int64_t time);
};

}  // namespace korvex::agent::counter::meter
