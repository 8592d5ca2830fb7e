#pragma once

#include <cstdint>
#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 15: rows were fetched. Body after the header in every band: Dbc, Sql, Fetch.
class UdpTxResultSetPack final : public Record<UdpTxResultSetPack, TX_RESULT_SET> {
 public:
  /// Hides the connection text's password, as the SQL pack of the same connection does.
  void Process() override;
  std::string ToString() const override;

  std::string Dbc;
  std::string Sql;
  int32_t Fetch = 0;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
