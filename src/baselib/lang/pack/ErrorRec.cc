/*
 * Builds the record's 64-bit key, merges counts and encodes the fields; Write and Read must keep
 * the same field order.
 */
#include "baselib/lang/pack/ErrorRec.h"

#include "baselib/lang/pack/TimeCount.h"

namespace korvex::baselib::lang::pack {

int64_t ErrorRec::GetKey() const {
  // Service goes through uint32_t so that a negative value cannot sign-extend over ClassHash: 1
  // and -1 give 0x00000001FFFFFFFF.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(ClassHash)) << 32) |
                              static_cast<uint32_t>(Service));
}

void ErrorRec::Merge(const ErrorRec& other) { detail::AddTo(Count, other.Count); }

void ErrorRec::Write(io::DataOutputX& out) const {
  out.WriteInt(ClassHash).WriteInt(Service).WriteLong(SnapSeq).WriteDecimal(Msg).WriteDecimal(
      Count);
}

ErrorRec& ErrorRec::Read(io::DataInputX& in) {
  ClassHash = in.ReadInt();
  Service = in.ReadInt();
  SnapSeq = in.ReadLong();
  Msg = static_cast<int32_t>(in.ReadDecimal());
  Count = static_cast<int32_t>(in.ReadDecimal());
  return *this;
}

}  // namespace korvex::baselib::lang::pack
