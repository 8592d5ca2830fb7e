#include "baselib/lang/pack/udp/UdpTxStartPack.h"

#include "baselib/lang/pack/udp/internal.h"

namespace korvex::baselib::lang::pack::udp {

void UdpTxStartPack::Body(Fields& f) {
  RequestTexts(f, {HTTP_HOST_MAX_SIZE, HTTP_URI_MAX_SIZE, HTTP_IP_MAX_SIZE, HTTP_UA_MAX_SIZE,
                   HTTP_REF_MAX_SIZE, HTTP_USERID_MAX_SIZE});
  switch (Band(Ver)) {
    case 1:
      if (Ver >= 10103) f.Text(HttpMethod, HTTP_METHOD_MAX_SIZE);
      break;
    case 2:
      f.Text(IsStaticContents);
      if (Ver >= 20104) f.Text(HttpMethod, HTTP_METHOD_MAX_SIZE);
      break;
    case 3:
      f.Text(IsStaticContents);
      break;
    case 4:
      break;
    default:
      f.Text(HttpMethod, HTTP_METHOD_MAX_SIZE);
  }
}

std::string UdpTxStartPack::ToString() const {
  return HeaderString() + detail::Labels({{",host=", Host}, {",uri=", Uri}});
}

}  // namespace korvex::baselib::lang::pack::udp
