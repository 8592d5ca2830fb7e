#pragma once

#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/RequestFields.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 1: a transaction begins. Body after the header: Host, Uri, Ipaddr, UAgent, Ref,
/// WClientId, then by band: 1 HttpMethod from 10103; 2 IsStaticContents, HttpMethod from 20104;
/// 3 IsStaticContents; 4 nothing; 5 HttpMethod. The writer cuts each text to its limit.
class UdpTxStartPack final : public Record<UdpTxStartPack, TX_START, true>, public RequestFields {
 public:
  /// ServiceURL from Host and Uri, RefererURL from Ref, IsStatic from IsStaticContents.
  void Process() override { ProcessRequest(); }
  std::string ToString() const override;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
