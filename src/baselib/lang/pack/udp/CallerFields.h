#pragma once

#include <cstdint>
#include <string>

#include "baselib/lang/pack/udp/Fields.h"

namespace korvex::baselib::lang::pack::udp {

/// The caller linkage, status and resource counters of the end and start-end packs. Numbers
/// travel as decimal texts.
struct CallerFields {
  /// Sets McallerUrlHash, and McallerUrl to its decimal text (probe side).
  void SetMcallerUrlHash(int32_t hash);

  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t McallerTxid = 0;
  int64_t McallerPcode = 0;
  std::string McallerSpec;
  std::string McallerUrl;  // decimal text of the caller's URL hash
  std::string McallerPoidKey;
  int32_t Status = 0;
  int64_t McallerStepId = 0;
  std::string XTraceId;
  int64_t PeakMem = 0;
  int32_t ElapsedUserCPUTime = 0;
  int32_t ElapsedSystemCPUTime = 0;
  int32_t EFuncCount = 0;
  int32_t ProfEFuncCount = 0;
  int32_t IFuncCount = 0;
  int32_t ProfIFuncCount = 0;
  int32_t McallerUrlHash = 0;  // derived

 protected:
  /// Mtid, Mdepth, McallerTxid.
  void CallerIds(Fields& f);
  /// McallerPcode, McallerSpec, McallerUrl, McallerPoidKey.
  void CallerNames(Fields& f);
  /// McallerStepId, XTraceId.
  void StepTrace(Fields& f);
  /// PeakMem and the six CPU and call counts.
  void Counters(Fields& f);
  /// McallerUrlHash from McallerUrl; stays 0 when it is no int32.
  void HashCallerUrl();
};

}  // namespace korvex::baselib::lang::pack::udp
