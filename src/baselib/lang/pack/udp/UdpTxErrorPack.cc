#include "baselib/lang/pack/udp/UdpTxErrorPack.h"

#include "baselib/lang/pack/udp/internal.h"

namespace korvex::baselib::lang::pack::udp {

void UdpTxErrorPack::Body(Fields& f) {
  const int band = Band(Ver);
  if (band == 2 || band == 3) {
    ErrorGroup(f);
    return;
  }
  f.Text(ErrorType);
  f.Text(ErrorMessage);
}

std::string UdpTxErrorPack::ToString() const {
  return HeaderString() +
         detail::Labels(
             {{",ErrorType=", ErrorType}, {",ErrorMessage=", ErrorMessage}, {",Stack=", Stack}});
}

}  // namespace korvex::baselib::lang::pack::udp
