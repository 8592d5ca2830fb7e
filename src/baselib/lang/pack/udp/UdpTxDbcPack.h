#pragma once

#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/ErrorFields.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 2: a database connection was opened. Body after the header: Dbc, then the error group
/// (ErrorType, ErrorMessage, Stack) in bands 3 and 5 and in band 1 from 10105.
class UdpTxDbcPack final : public Record<UdpTxDbcPack, TX_DB_CONN>, public ErrorFields {
 public:
  /// Masks the passwords of Dbc.
  void Process() override;
  std::string ToString() const override;

  std::string Dbc;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
