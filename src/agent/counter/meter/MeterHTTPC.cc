/*
 * Feeds outgoing HTTP calls into the shared keyed meter.
 */
#include "agent/counter/meter/MeterHTTPC.h"

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"

namespace korvex::agent::counter::meter {

void MeterHTTPC::Add(int32_t host, int32_t elapsed, bool err) {
  // Read on each call, before AddCall takes the meter's lock, so a changed switch applies from the
  // next call.
  const bool per_host = korvex::agent::config::ReadConfig(
      [](const korvex::agent::config::Config& c) { return c.HttpcHostMeterEnabled; });
  AddCall(host, per_host, elapsed, err);
}

MeterHTTPC& GetInstanceMeterHTTPC() {
  static MeterHTTPC* const instance = new MeterHTTPC();
  return *instance;
}

}  // namespace korvex::agent::counter::meter
