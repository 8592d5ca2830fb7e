#pragma once

#include <cstdint>
#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 16: a web-socket operation. Body after the header in every band: IpAddr, Port, Elapsed,
/// Error (numbers as decimal texts).
class UdpTxWebSocketPack final : public Record<UdpTxWebSocketPack, TX_WEB_SOCKET> {
 public:
  std::string ToString() const override;

  std::string IpAddr;
  int32_t Port = 0;
  // The operation's own duration; the header's is AbstractPack::Elapsed.
  int32_t Elapsed = 0;
  int64_t Error = 0;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
