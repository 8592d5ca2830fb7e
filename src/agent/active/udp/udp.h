#pragma once

#include <cstdint>

#include "agent/active/udp/ActiveStackDump.h"
#include "extension/extension.h"

namespace korvex::agent::active::udp {

// Commands to the applications.
inline constexpr int32_t CMD_ACTIVE_STACK = 0;
inline constexpr int32_t CMD_ACTIVE_STATS = 40;
inline constexpr int32_t CMD_DBCONN_POOL = 41;

/// The process's stack requester, made and started on the first call.
ActiveStackDump& GetActiveStackDump();

/// What an active-statistics query reached: the application clients asked and, when there were
/// any, the channel their answers arrive on.
struct ActiveStatsQuery {
  int32_t Clients = 0;
  korvex::baselib::util::sync::Channel<korvex::extension::ActiveStats>* Answers = nullptr;
};

/// Asks every known application for its active statistics; nothing is sent when none is known.
ActiveStatsQuery QueryActiveStats();
/// Asks every known application for its DB connection pools; their answers reach the
/// connection-pool meter through the receivers.
void QueryDbConnPool();

}  // namespace korvex::agent::active::udp
