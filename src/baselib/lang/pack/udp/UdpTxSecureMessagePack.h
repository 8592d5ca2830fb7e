#pragma once

#include <map>
#include <string>
#include <vector>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 13: a secure message step. Body after the header in every band: Hash, Value, Desc,
/// none cut.
class UdpTxSecureMessagePack final : public Record<UdpTxSecureMessagePack, TX_SECURE_MSG> {
 public:
  /// Desc = the parameter lines of the map (probe side).
  void SetParameter(const std::map<std::string, std::vector<std::string>>& m);
  std::string ToString() const override;

  std::string Hash;
  std::string Value;
  std::string Desc;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
