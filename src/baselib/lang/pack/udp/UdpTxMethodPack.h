#pragma once

#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 12: a method step. Body after the header in every band: Method, Stack.
class UdpTxMethodPack final : public Record<UdpTxMethodPack, TX_METHOD> {
 public:
  std::string ToString() const override;

  std::string Method;
  std::string Stack;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
