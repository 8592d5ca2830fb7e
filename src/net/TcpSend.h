#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/pack/Pack.h"

namespace korvex::net {

/// One pack waiting in a send queue or in the retry queue.
struct TcpSend {
  uint8_t flag = 0;  // frame flag wanted for the pack
  std::shared_ptr<baselib::lang::pack::Pack> pack;
  bool flush = false;  // flush the buffered writer after this frame
};

}  // namespace korvex::net
