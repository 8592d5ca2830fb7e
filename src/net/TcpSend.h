#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "baselib/lang/pack/Pack.h"

namespace korvex::net {

/// One pack on its way to the collector: in a send queue, with a sender, held by the writer of a
/// connection until the collector's side has acknowledged its frame, or given back to the send
/// queue when that connection was lost (see BufWriter for the one owner it has at any time).
struct TcpSend {
  uint8_t flag = 0;    // frame flag wanted for the pack
  bool flush = false;  // flush the buffered writer after this frame
  // The pack as written when it was queued; the send queues count these bytes against their
  // bound, and the sender protects them with the keys of the connection that takes the frame.
  // The pack itself is freed on the thread that made it, so that its allocations come back to
  // that thread's own cache instead of the sender's.
  std::vector<uint8_t> bytes{};
  // What the sender asks of the pack: its type and whether it is the oversize notice.
  int16_t type = 0;
  bool notice = false;
  // What the pack carries, counted where it is lost.
  baselib::lang::pack::Contents contents;
  // The order in which senders first wrote it, from 1; 0 until then. What a lost connection
  // hands back keeps its number, so that it goes before what a sender took after it.
  uint64_t seq = 0;
};

}  // namespace korvex::net
