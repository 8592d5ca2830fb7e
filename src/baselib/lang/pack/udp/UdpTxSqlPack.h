#pragma once

#include <cstdint>
#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/ErrorFields.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 4: a statement ran. Body after the header: Dbc, Sql, then by band: 1 the error group
/// from 10105; 2 Fetch from 20102; 3 and 5 the error group; 4 nothing.
class UdpTxSqlPack final : public Record<UdpTxSqlPack, TX_SQL>, public ErrorFields {
 public:
  /// Masks the passwords of Dbc; in bands 1 and 5 marks a statement of 32768 bytes or more.
  void Process() override;
  std::string ToString() const override;

  std::string Dbc;
  std::string Sql;
  int32_t Fetch = 0;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
