/*
 * Connects the stack requester and two one-off queries to the extension's session sender.
 */
#include "agent/active/udp/udp.h"

#include <mutex>

namespace korvex::agent::active::udp {

ActiveStackDump& GetActiveStackDump() {
  static std::mutex mu;
  static ActiveStackDump* dump = nullptr;
  // Held through creation and Start, so callers racing on the first call get one requester that is
  // already started.
  std::lock_guard lock(mu);
  if (dump == nullptr) {
    // Never destroyed: its thread runs for the life of the process.
    dump = new ActiveStackDump(korvex::extension::SendSession);
    dump->Start();
  }
  return *dump;
}

ActiveStatsQuery QueryActiveStats() {
  const int32_t clients = korvex::extension::ClientCount();
  // The default result has zero clients and a null channel.
  if (clients <= 0) return {};
  korvex::extension::SendSession(CMD_ACTIVE_STATS, 0, {});
  return {clients, &korvex::extension::ActiveStatsChan()};
}

void QueryDbConnPool() {
  if (korvex::extension::ClientCount() <= 0) return;
  korvex::extension::SendSession(CMD_DBCONN_POOL, 0, {});
}

}  // namespace korvex::agent::active::udp
