#pragma once

#include <cstdint>
#include <memory>

#include "agent/alert/HitMapAlerts.h"
#include "agent/config/Config.h"
#include "agent/counter/meter/MeterService.h"
#include "agent/data/PackSink.h"
#include "baselib/lang/pack/EventPack.h"

namespace korvex::agent::alert {

/// The process's alert state, made on first use and never destroyed.
HitMapAlerts& GetHitMapAlerts();

/// The vertical alert on the bucket the counter task has just taken, when its condition has held
/// long enough and the interval since the last one has passed; null otherwise.
std::shared_ptr<korvex::baselib::lang::pack::EventPack> ProcessVerticalEvent(
    korvex::agent::counter::meter::MeterService& meter,
    const korvex::agent::counter::meter::HitBucket& b, const korvex::agent::config::Config& conf,
    HitMapAlerts& alerts = GetHitMapAlerts());
/// The horizontal alert, likewise.
std::shared_ptr<korvex::baselib::lang::pack::EventPack> ProcessHorizontalEvent(
    korvex::agent::counter::meter::MeterService& meter,
    const korvex::agent::counter::meter::HitBucket& b, const korvex::agent::config::Config& conf,
    HitMapAlerts& alerts = GetHitMapAlerts());

/// The counter task's alert step on a taken bucket: the horizontal check with
/// hitmap_horiz_event_enabled, then the vertical one with hitmap_ver_event_enabled; each alert
/// raised goes to the sink's event entry.
void SendHitMapEvents(korvex::agent::counter::meter::MeterService& meter,
                      const korvex::agent::counter::meter::HitBucket& b,
                      const korvex::agent::config::Config& conf,
                      korvex::agent::data::PackSink& sink = korvex::agent::data::DefaultPackSink(),
                      HitMapAlerts& alerts = GetHitMapAlerts());

}  // namespace korvex::agent::alert
