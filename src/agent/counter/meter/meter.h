#pragma once

#include "agent/counter/meter/MeterSelf.h"
#include "agent/counter/meter/MeterService.h"

namespace korvex::agent::counter::meter {

/// The process's self meter, created on first use and never destroyed.
MeterSelf& GetInstanceMeterSelf();

/// The process's service meter, created on first use and never destroyed.
MeterService& GetInstanceMeterService();

}  // namespace korvex::agent::counter::meter
