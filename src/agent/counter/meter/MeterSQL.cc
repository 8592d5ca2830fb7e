/*
 * Feeds statements into the shared keyed meter and adds fetch figures to its totals.
 */
#include "agent/counter/meter/MeterSQL.h"

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"

namespace korvex::agent::counter::meter {

void MeterSQL::Add(int32_t dbc, int32_t elapsed, bool err) {
  // A dbc of 0 means no connection bucket, and the config is then not read.
  const bool per_key =
      dbc != 0 && korvex::agent::config::ReadConfig(
                      [](const korvex::agent::config::Config& c) { return c.SqlDbcMeterEnabled; });
  AddCall(dbc, per_key, elapsed, err);
}

void MeterSQL::AddFetch(int32_t /*dbc*/, int32_t count, int64_t time) {
  // Writes the base's bucket directly, hence takes its lock here.
  std::lock_guard lock(mu_);
  bucket_.FetchCount += count;
  bucket_.FetchTime += time;
}

MeterSQL& GetInstanceMeterSQL() {
  static MeterSQL* const instance = new MeterSQL();
  return *instance;
}

}  // namespace korvex::agent::counter::meter
