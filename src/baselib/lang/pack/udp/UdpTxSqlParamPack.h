#pragma once

#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/ErrorFields.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 14: a statement ran with bound parameters. Body after the header in every band: Dbc,
/// Sql, Param, ErrorType, ErrorMessage, Stack.
class UdpTxSqlParamPack final : public Record<UdpTxSqlParamPack, TX_SQL_PARAM>, public ErrorFields {
 public:
  /// As the SQL pack's.
  void Process() override;
  std::string ToString() const override;

  std::string Dbc;
  std::string Sql;
  std::string Param;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
