#pragma once

#include <cstdint>

#include "agent/config/Config.h"
#include "baselib/lang/pack/Pack.h"

namespace korvex::agent::secure {

/// Stamps the agent's identity on a pack before it is sent: object id and project code from the
/// security master, kind and node from the configuration record, in this order. The one place
/// that stamps, for every road to the collector.
void StampIdentity(korvex::baselib::lang::pack::Pack& p, const korvex::agent::config::Config& conf);
/// As above, with the record's kind and node given.
void StampIdentity(korvex::baselib::lang::pack::Pack& p, int32_t okind, int32_t onode);

}  // namespace korvex::agent::secure
