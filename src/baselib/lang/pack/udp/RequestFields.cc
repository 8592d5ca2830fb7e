#include "baselib/lang/pack/udp/RequestFields.h"

#include "baselib/lang/pack/udp/internal.h"

namespace korvex::baselib::lang::pack::udp {

void RequestFields::SetStaticContents(bool b) {
  IsStatic = b;
  IsStaticContents.assign(1, b ? '1' : '0');
}

void RequestFields::RequestTexts(Fields& f, const Limits& limits) {
  f.Text(Host, limits.host);
  f.Text(Uri, limits.uri);
  f.Text(Ipaddr, limits.ip);
  f.Text(UAgent, limits.ua);
  f.Text(Ref, limits.ref);
  f.Text(WClientId, limits.userid);
}

void RequestFields::ProcessRequest() {
  detail::ServiceUrl(Host, Uri, ServiceURL);
  RefererURL.Set(Ref);
  detail::ParseStatic(IsStaticContents, IsStatic);
}

}  // namespace korvex::baselib::lang::pack::udp
