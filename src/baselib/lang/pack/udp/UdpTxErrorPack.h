#pragma once

#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 10: an error of the transaction. Body after the header: ErrorType, ErrorMessage, and
/// Stack in bands 2 and 3.
class UdpTxErrorPack final : public Record<UdpTxErrorPack, TX_ERROR> {
 public:
  std::string ToString() const override;

  std::string ErrorType;
  std::string ErrorMessage;
  std::string Stack;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
