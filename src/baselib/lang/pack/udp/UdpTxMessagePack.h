#pragma once

#include <map>
#include <string>
#include <vector>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 11: a message step. Body after the header in every band: Hash (cut to 2048 bytes on
/// writing), Value, Desc (cut to 32768 bytes).
class UdpTxMessagePack final : public Record<UdpTxMessagePack, TX_MSG> {
 public:
  /// Desc = the header lines of the map (probe side).
  void SetHeader(const std::map<std::string, std::vector<std::string>>& m);
  std::string ToString() const override;

  std::string Hash;
  std::string Value;
  std::string Desc;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
