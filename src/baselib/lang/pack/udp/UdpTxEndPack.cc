#include "baselib/lang/pack/udp/UdpTxEndPack.h"

#include "baselib/lang/pack/udp/internal.h"

namespace korvex::baselib::lang::pack::udp {

void UdpTxEndPack::Body(Fields& f) {
  const int band = Band(Ver);
  if (band == 4 || (band == 1 && Ver < 10102)) return;
  f.Text(Host);
  f.Text(Uri);
  CallerIds(f);
  switch (band) {
    case 1:
      CallerNames(f);
      if (Ver >= 10107) f.Number(Status);
      if (Ver >= 10108) StepTrace(f);
      if (Ver >= 10110) Counters(f);
      break;
    case 2:
      CallerNames(f);
      if (Ver >= 20104) f.Number(Status);
      break;
    case 3:
      if (Ver >= 30102) CallerNames(f);
      if (Ver >= 30103) {
        f.Number(Status);
        StepTrace(f);
      }
      break;
    default:
      CallerNames(f);
      if (Ver >= 50100) f.Number(Status);
      if (Ver >= 50101) StepTrace(f);
  }
}

void UdpTxEndPack::Process() {
  if (!Host.empty() && !Uri.empty()) detail::ServiceUrl(Host, Uri, ServiceURL);
  const int band = Band(Ver);
  if (band == 5 || band == 2 || (band == 3 && Ver >= 30102) || (band == 1 && Ver >= 10102)) {
    HashCallerUrl();
  }
}

std::string UdpTxEndPack::ToString() const {
  return HeaderString() +
         detail::Labels({{",host=", Host}, {",uri=", Uri}, {",elapsed=", std::to_string(Elapsed)}});
}

}  // namespace korvex::baselib::lang::pack::udp
