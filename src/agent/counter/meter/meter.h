#pragma once

#include "agent/counter/meter/MeterSelf.h"

namespace korvex::agent::counter::meter {

/// The process's self meter, created on first use and never destroyed.
MeterSelf& GetInstanceMeterSelf();

}  // namespace korvex::agent::counter::meter
