#pragma once

#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/ErrorFields.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 10: an error of the transaction. Body after the header: ErrorType, ErrorMessage, and
/// Stack in bands 2 and 3.
class UdpTxErrorPack final : public Record<UdpTxErrorPack, TX_ERROR>, public ErrorFields {
 public:
  std::string ToString() const override;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
