/*
 * Packs a SQL record's fields into bytes and back and folds one record into another, leaving the
 * call counts and times to shared `detail` helpers. Write and Read must keep the same field order.
 */
#include "baselib/lang/pack/SqlRec.h"

#include "baselib/lang/pack/RecordSums.h"
#include "baselib/lang/pack/TimeCount.h"

namespace korvex::baselib::lang::pack {

int64_t SqlRec::Key() const {
  // Going through uint32_t keeps a negative Sql from filling the high half with ones: Dbc 1, Sql
  // -1 gives 0x00000001FFFFFFFF.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(Dbc)) << 32) |
                              static_cast<uint32_t>(Sql));
}

double SqlRec::GetDeviation() const { return detail::Deviation(CountTotal, TimeSum, TimeStd); }

void SqlRec::Merge(const SqlRec& other) {
  detail::MergeCallSums(*this, other);
  detail::AddTo(FetchCount, other.FetchCount);
  detail::AddTo(FetchTime, other.FetchTime);
  detail::AddTo(UpdateCount, other.UpdateCount);
}

void SqlRec::Write(io::DataOutputX& out) const {
  out.WriteInt(Dbc).WriteInt(Sql).WriteByte(SqlCrud);
  detail::WriteCallTimes(out, *this);
  out.WriteDecimal(FetchCount)
      .WriteDecimal(FetchTime)
      .WriteDecimal(UpdateCount)
      .WriteDecimal(Service);
}

SqlRec& SqlRec::Read(io::DataInputX& in) {
  Dbc = in.ReadInt();
  Sql = in.ReadInt();
  SqlCrud = in.ReadByte();
  const bool with_service = detail::ReadCallTimes(in, *this);
  FetchCount = in.ReadDecimal();
  FetchTime = in.ReadDecimal();
  UpdateCount = in.ReadDecimal();
  // An older record ends at UpdateCount; reading on would eat the next record's first byte.
  if (with_service) Service = static_cast<int32_t>(in.ReadDecimal());
  return *this;
}

}  // namespace korvex::baselib::lang::pack
