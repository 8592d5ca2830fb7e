/*
 * Hands groups of caller fields to Fields in wire order, so one function serves both reading and
 * writing, and reordering its calls changes the format.
 */
#include "baselib/lang/pack/udp/CallerFields.h"

#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::lang::pack::udp {

// Both members are set together because CallerNames sends only the text.
void CallerFields::SetMcallerUrlHash(int32_t hash) {
  McallerUrlHash = hash;
  McallerUrl = std::to_string(hash);
}

void CallerFields::CallerIds(Fields& f) {
  f.Number(Mtid);
  f.Number(Mdepth);
  f.Number(McallerTxid);
}

void CallerFields::CallerNames(Fields& f) {
  f.Number(McallerPcode);
  f.Text(McallerSpec);
  f.Text(McallerUrl);
  f.Text(McallerPoidKey);
}

void CallerFields::StepTrace(Fields& f) {
  f.Number(McallerStepId);
  f.Text(XTraceId);
}

void CallerFields::Counters(Fields& f) {
  f.Number(PeakMem);
  f.Number(ElapsedUserCPUTime);
  f.Number(ElapsedSystemCPUTime);
  f.Number(EFuncCount);
  f.Number(ProfEFuncCount);
  f.Number(IFuncCount);
  f.Number(ProfIFuncCount);
}

// Must run after CallerNames has read McallerUrl; a text such as "7a" gives 0.
void CallerFields::HashCallerUrl() {
  McallerUrlHash = korvex::baselib::util::stringutil::ParseInt32(McallerUrl);
}

}  // namespace korvex::baselib::lang::pack::udp
