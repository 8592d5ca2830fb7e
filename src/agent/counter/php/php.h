#pragma once

#include <cstdint>

#include "agent/config/Config.h"

namespace korvex::agent::counter::php {

/// The extension's switches as the first flag word: bit 0 always, then one bit per key.
uint64_t BuildConfig(const korvex::agent::config::Config& c);
/// The second flag word.
uint64_t BuildConfig1(const korvex::agent::config::Config& c);

}  // namespace korvex::agent::counter::php
