/*
 * Encodes and decodes the header at the front of a pack, where the first byte alone tells the
 * reader which of two layouts follows, and formats the header's fields as text.
 */
#include "baselib/lang/pack/AbstractPack.h"

#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

namespace {
// The first byte of a long-form header; a decimal's length byte is never above 8.
constexpr uint8_t LONG_FORM = 9;
}  // namespace

void AbstractPack::Write(io::DataOutputX& out) {
  if (Okind == 0 && Onode == 0) {
    out.WriteDecimal(Pcode).WriteInt(Oid).WriteLong(Time);
    return;
  }
  out.WriteByte(LONG_FORM).WriteDecimal(Pcode).WriteInt(Oid).WriteInt(Okind).WriteInt(Onode);
  out.WriteLong(Time);
}

void AbstractPack::Read(io::DataInputX& in) {
  const uint8_t first = in.ReadByte();
  // A first byte of 3 is already the length byte of Pcode, so it is passed on to ReadDecimalLen; a
  // 9 is dropped and a whole decimal follows.
  if (first < LONG_FORM) {
    Pcode = in.ReadDecimalLen(first);
    Oid = in.ReadInt();
    Time = in.ReadLong();
    return;
  }
  Pcode = in.ReadDecimal();
  Oid = in.ReadInt();
  Okind = in.ReadInt();
  Onode = in.ReadInt();
  Time = in.ReadLong();
}

std::string AbstractPack::ToString() const {
  return detail::LineText({"\nPcode=", std::to_string(Pcode), ",Oid=", std::to_string(Oid),
                           ",Okind=", std::to_string(Okind), ",ONode=", std::to_string(Onode),
                           ",Time=", std::to_string(Time)});
}

}  // namespace korvex::baselib::lang::pack
