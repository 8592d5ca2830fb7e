#include "baselib/lang/pack/ServerInfoPack.h"

#include "baselib/util/dateutil/dateutil.h"

namespace korvex::baselib::lang::pack {

namespace value = korvex::baselib::lang::value;

// The map goes with its type code so that Read, which expects one, reads what Write wrote.
void ServerInfoPack::Write(io::DataOutputX& out) {
  out.WriteInt3(Version).WriteDecimal(Port).WriteDecimal(UpTime).WriteDecimal(KeepTime);
  out.WriteText(ServerName);
  if (Attr != nullptr) {
    value::WriteMapValue(out, *Attr);
  } else {
    value::WriteMapValue(out, value::MapValue());
  }
}

void ServerInfoPack::Read(io::DataInputX& in) {
  Version = in.ReadInt3();
  Port = in.ReadDecimal();
  UpTime = in.ReadDecimal();
  KeepTime = in.ReadDecimal();
  ServerName = in.ReadText();
  Attr = value::ReadMapValue(in);
}

std::unique_ptr<ServerInfoPack> NewServerInfoPack() {
  auto p = std::make_unique<ServerInfoPack>();
  p->KeepTime = 10000;
  p->UpTime = korvex::baselib::util::dateutil::SystemNow();
  return p;
}

}  // namespace korvex::baselib::lang::pack
