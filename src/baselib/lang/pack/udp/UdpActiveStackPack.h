#pragma once

#include <cstdint>
#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 40: an active stack. Body (no header): Data, three parts joined by ", ": a part not used
/// here, the transaction id, the stack.
class UdpActiveStackPack final : public Record<UdpActiveStackPack, ACTIVE_STACK> {
 public:
  /// TxId from the second part when it is a number, Stack from the third; fewer than three
  /// parts raise korvex::Error.
  void Process() override;
  std::string ToString() const override;

  std::string Data;
  int64_t TxId = 0;
  std::string Stack;

 protected:
  void Body(Fields& f) override { f.Text(Data); }
  bool HasHeader() const override { return false; }
};

}  // namespace korvex::baselib::lang::pack::udp
