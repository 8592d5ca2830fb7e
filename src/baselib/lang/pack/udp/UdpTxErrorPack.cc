#include "baselib/lang/pack/udp/UdpTxErrorPack.h"

#include "baselib/lang/pack/udp/internal.h"

namespace korvex::baselib::lang::pack::udp {

void UdpTxErrorPack::Body(Fields& f) {
  f.Text(ErrorType);
  f.Text(ErrorMessage);
  const int band = Band(Ver);
  if (band == 2 || band == 3) f.Text(Stack);
}

std::string UdpTxErrorPack::ToString() const {
  return HeaderString() +
         detail::Labels(
             {{",ErrorType=", ErrorType}, {",ErrorMessage=", ErrorMessage}, {",Stack=", Stack}});
}

}  // namespace korvex::baselib::lang::pack::udp
