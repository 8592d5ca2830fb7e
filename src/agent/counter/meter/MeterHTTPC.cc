#include "agent/counter/meter/MeterHTTPC.h"

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"

namespace korvex::agent::counter::meter {

void MeterHTTPC::Add(int32_t host, int32_t elapsed, bool err) {
  AddCall(host, korvex::agent::config::GetConfig()->HttpcHostMeterEnabled, elapsed, err);
}

MeterHTTPC& GetInstanceMeterHTTPC() {
  static MeterHTTPC* const instance = new MeterHTTPC();
  return *instance;
}

}  // namespace korvex::agent::counter::meter
