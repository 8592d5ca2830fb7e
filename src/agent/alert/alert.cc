/*
 * Turns one taken hit bucket into at most one horizontal and one vertical alert event. In each
 * direction the meter service judges the bucket first, and only a result from it reaches the alert
 * state, which may still answer null. An event that survives both steps is moved into the sink,
 * the horizontal one first.
 */
#include "agent/alert/alert.h"

namespace korvex::agent::alert {

namespace meter = korvex::agent::counter::meter;
using korvex::agent::config::Config;
using korvex::baselib::lang::pack::EventPack;

HitMapAlerts& GetHitMapAlerts() {
  static HitMapAlerts* const instance = new HitMapAlerts();
  return *instance;
}

std::shared_ptr<EventPack> ProcessVerticalEvent(meter::MeterService& meter,
                                                const meter::HitBucket& b, const Config& conf,
                                                HitMapAlerts& alerts) {
  auto over = meter.ProcessVerticalEvent(b, conf);
  if (!over) return nullptr;
  return alerts.HitMapVertical(over->Percent, over->Level, conf);
}

std::shared_ptr<EventPack> ProcessHorizontalEvent(meter::MeterService& meter,
                                                  const meter::HitBucket& b, const Config& conf,
                                                  HitMapAlerts& alerts) {
  auto time = meter.ProcessHorizontalEvent(b, conf);
  // Only a missing result ends the check. A time of 0 is a valid result, the start of column 0,
  // and still goes on to the alert state.
  if (!time) return nullptr;
  return alerts.HitMapHorizontal(*time, conf);
}

void SendHitMapEvents(meter::MeterService& meter, const meter::HitBucket& b, const Config& conf,
                      korvex::agent::data::PackSink& sink, HitMapAlerts& alerts) {
  if (conf.HitMapHorizEventEnabled) {
    if (auto e = ProcessHorizontalEvent(meter, b, conf, alerts)) sink.SendEvent(std::move(e));
  }
  if (conf.HitMapVerEventEnabled) {
    if (auto e = ProcessVerticalEvent(meter, b, conf, alerts)) sink.SendEvent(std::move(e));
  }
}

}  // namespace korvex::agent::alert
