#pragma once

#include <string>

#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/CallerFields.h"
#include "baselib/lang/pack/udp/udp.h"
#include "baselib/util/urlutil/URLSlot.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 255: a transaction ends. Body after the header, by band (caller group: Host, Uri, Mtid,
/// Mdepth, McallerTxid, McallerPcode, McallerSpec, McallerUrl, McallerPoidKey; counter group:
/// PeakMem and the six CPU and call counts):
///   1: caller group from 10102, Status from 10107, McallerStepId and XTraceId from 10108,
///      counter group from 10110;
///   2: caller group, Status from 20104;
///   3: Host, Uri, Mtid, Mdepth, McallerTxid, the rest of the caller group from 30102, Status,
///      McallerStepId and XTraceId from 30103;
///   4: nothing;
///   5: caller group, Status from 50100, McallerStepId and XTraceId from 50101.
class UdpTxEndPack final : public Record<UdpTxEndPack, TX_END, true>, public CallerFields {
 public:
  /// ServiceURL when Host and Uri are both given; McallerUrlHash where McallerUrl is on the
  /// wire.
  void Process() override;
  std::string ToString() const override;

  std::string Host;
  std::string Uri;
  korvex::baselib::util::urlutil::URLSlot ServiceURL;  // derived

 protected:
  void Body(Fields& f) override;
};

}  // namespace korvex::baselib::lang::pack::udp
