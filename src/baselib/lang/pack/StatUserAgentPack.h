#pragma once

#include "baselib/lang/pack/StatTablePack.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x1200: transactions per user-agent text hash, at most STAT_USERAGENT_TABLE_MAX_SIZE
/// entries.
class StatUserAgentPack final
    : public StatTablePack<PACK_STAT_USER_AGENT, STAT_USERAGENT_TABLE_MAX_SIZE> {
 public:
  /// Counted into with AddNoOver during the period (a full table refuses new agents).
  korvex::baselib::util::hmap::IntIntLinkedMap& UserAgents = table_;
};

}  // namespace korvex::baselib::lang::pack
