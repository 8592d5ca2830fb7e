#pragma once

#include <cstdint>
#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/ErrorFields.h"
#include "baselib/lang/pack/udp/udp.h"
#include "baselib/util/urlutil/URLSlot.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 7: an outgoing HTTP call. Body after the header: Url, then by band: 1 StepId from 10102
/// and the error group from 10105; 2 StepId; 3 and 5 StepId and the error group; 4 nothing.
class UdpTxHttpcPack final : public Record<UdpTxHttpcPack, TX_HTTPC>, public ErrorFields {
 public:
  /// HttpcURL from Url, always.
  void Process() override;
  std::string ToString() const override;

  std::string Url;
  int64_t StepId = 0;
  korvex::baselib::util::urlutil::URLSlot HttpcURL;  // derived

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
