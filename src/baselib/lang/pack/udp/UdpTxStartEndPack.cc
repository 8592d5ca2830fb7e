/*
 * Lays out a whole-transaction pack, with one Body for writing and reading, so the order of its
 * calls is the wire format. Ver must be set first, as it picks the fields.
 */
#include "baselib/lang/pack/udp/UdpTxStartEndPack.h"

#include "baselib/lang/pack/udp/internal.h"

namespace korvex::baselib::lang::pack::udp {

void UdpTxStartEndPack::Body(Fields& f) {
  RequestTexts(f, kUncut);
  switch (Band(Ver)) {
    case 1:
      f.Text(HttpMethod);
      CallerIds(f);
      CallerNames(f);
      // The thresholds add up: 10107 carries Status alone, 10110 also the step trace and counters.
      if (Ver >= 10107) f.Number(Status);
      if (Ver >= 10108) StepTrace(f);
      if (Ver >= 10110) Counters(f);
      break;
    case 2:
      f.Text(IsStaticContents);
      CallerIds(f);
      CallerNames(f);
      break;
    case 3:
      f.Text(IsStaticContents);
      CallerIds(f);
      break;
    case 4:
      break;
    default:
      f.Text(HttpMethod);
      CallerIds(f);
      CallerNames(f);
      if (Ver >= 50100) f.Number(Status);
      if (Ver >= 50101) StepTrace(f);
  }
}

void UdpTxStartEndPack::Process() {
  ProcessRequest();
  const int band = Band(Ver);
  // 10100 carries McallerUrl but gets no hash.
  if (band == 5 || band == 2 || (band == 1 && Ver >= 10102)) HashCallerUrl();
}

std::string UdpTxStartEndPack::ToString() const {
  return HeaderString() + detail::Labels({{",host=", Host}, {",uri=", Uri}});
}

}  // namespace korvex::baselib::lang::pack::udp
