#pragma once

#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/CallerFields.h"
#include "baselib/lang/pack/udp/RequestFields.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 254: a whole transaction in one pack. Body after the header: Host, Uri, Ipaddr, UAgent,
/// Ref, WClientId, then by band (caller group: Mtid, Mdepth, McallerTxid, McallerPcode,
/// McallerSpec, McallerUrl, McallerPoidKey; counter group: PeakMem and the six counts):
///   1: HttpMethod, caller group, Status from 10107, McallerStepId and XTraceId from 10108,
///      counter group from 10110;
///   2: IsStaticContents, caller group;
///   3: IsStaticContents, Mtid, Mdepth, McallerTxid;
///   4: nothing;
///   5: HttpMethod, caller group, Status from 50100, McallerStepId and XTraceId from 50101.
/// Nothing is cut on writing.
class UdpTxStartEndPack final : public Record<UdpTxStartEndPack, TX_START_END, true>,
                                public RequestFields,
                                public CallerFields {
 public:
  /// ServiceURL, RefererURL, IsStatic, and McallerUrlHash in bands 5, 2 and 1 from 10102.
  void Process() override;
  std::string ToString() const override;

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
