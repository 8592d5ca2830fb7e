#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "baselib/lang/pack/Pack.h"

namespace korvex::net {

/// One pack waiting in a send queue or in the retry queue.
struct TcpSend {
  uint8_t flag = 0;  // frame flag wanted for the pack
  // Null once the pack was written into `bytes` at queueing: the thread that made the pack frees
  // it there, so its allocations come back to that thread's own cache instead of the sender's.
  std::shared_ptr<baselib::lang::pack::Pack> pack;
  bool flush = false;  // flush the buffered writer after this frame
  // The pack as written when it was queued (empty: written when sent). The send queues count
  // these bytes against their bound; the sender protects them without writing the pack again.
  std::vector<uint8_t> bytes{};
  // What the sender asks of a pack written at queueing: its type and whether it is the oversize
  // notice.
  int16_t type = 0;
  bool notice = false;
  // Set by the sender when the retry queue holds the element too: it is never given back to the
  // pool, whose next pack would overwrite the bytes the retry queue sends again.
  bool retained = false;
};

}  // namespace korvex::net
