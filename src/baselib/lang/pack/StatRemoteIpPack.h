#pragma once

#include "baselib/lang/pack/StatTablePack.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x1100: transactions per client IPv4 address (as int32), at most
/// STAT_REMOTEIP_TABLE_MAX_SIZE addresses.
class StatRemoteIpPack final
    : public StatTablePack<PACK_STAT_REMOTE_IP, STAT_REMOTEIP_TABLE_MAX_SIZE> {
 public:
  /// Counted into with AddNoOver during the period (a full table refuses new addresses).
  korvex::baselib::util::hmap::IntIntLinkedMap& IpTable = table_;
};

}  // namespace korvex::baselib::lang::pack
