#pragma once

#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 39: a stack dump. Body: the header, then Stack.
class UdpActiveStackPack1 final : public Record<UdpActiveStackPack1, ACTIVE_STACK_1> {
 public:
  std::string ToString() const override;

  std::string Stack;

 protected:
  void Body(Fields& f) override { f.Text(Stack); }
};

}  // namespace korvex::baselib::lang::pack::udp
