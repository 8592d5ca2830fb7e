/*
 * Merges, prints and serialises statistics records of one service. The writer and the reader
 * mirror each other: both walk one fixed field order, and the version byte after the hash tells
 * the reader which trailing groups follow. Fields carry no tags, so a change to the order or to a
 * version threshold on one side must be made on the other too. Both merge methods pass the whole
 * record to shared helpers in detail.
 */
#include "baselib/lang/pack/TransactionRec.h"

#include "baselib/lang/pack/RecordSums.h"
#include "baselib/lang/pack/pack.h"
#include "error/Error.h"

namespace korvex::baselib::lang::pack {

namespace {

// Narrows a decimal to the int32 fields; a value that does not fit loses its high bits and raises
// nothing.
int32_t ReadDecimalInt32(io::DataInputX& in) { return static_cast<int32_t>(in.ReadDecimal()); }

}  // namespace

void TransactionRec::MergeForStat(const TransactionRec& other) {
  detail::MergeServiceSums(*this, other);
}

// The record may be merged into itself, which doubles its sums and its map entries.
void TransactionRec::Merge(const TransactionRec& other) {
  detail::MergeServiceSums(*this, other);
  detail::MergeServiceMaps(*this, other);
}

// SqlMap and HttpcMap are left out, so records that differ only in their maps print alike.
std::string TransactionRec::ToString() const {
  using std::to_string;
  return detail::LineText({"TransactionRec [hash=",
                           to_string(Hash),
                           ", profiled=",
                           Profiled ? "true" : "false",
                           ", count=",
                           to_string(Count),
                           ", error=",
                           to_string(Error),
                           ", time_sum=",
                           to_string(TimeSum),
                           ", time_max=",
                           to_string(TimeMax),
                           ", sql_count=",
                           to_string(SqlCount),
                           ", sql_time=",
                           to_string(SqlTime),
                           ", sql_fetch=",
                           to_string(SqlFetch),
                           ", sql_fetch_time=",
                           to_string(SqlFetchTime),
                           ", httpc_count=",
                           to_string(HttpcCount),
                           ", httpc_time=",
                           to_string(HttpcTime),
                           ", malloc_sum=",
                           to_string(MallocSum),
                           ", cpu_sum=",
                           to_string(CpuSum),
                           ", apdex_satisfied=",
                           to_string(ApdexSatisfied),
                           ", apdex_tolerated=",
                           to_string(ApdexTolerated),
                           ", time_min=",
                           to_string(TimeMin),
                           ", time_std=",
                           to_string(TimeStd),
                           "]"});
}

void WriteTransactionRec(io::DataOutputX& out, const TransactionRec& r, uint8_t version) {
  // The version is written as given; below 2 it yields a record that ReadTransactionRec refuses.
  out.WriteInt(r.Hash).WriteByte(version);
  out.WriteDecimal(r.Count)
      .WriteDecimal(r.Error)
      .WriteDecimal(r.TimeSum)
      .WriteDecimal(r.TimeMax)
      .WriteDecimal(r.SqlCount)
      .WriteDecimal(r.SqlTime)
      .WriteDecimal(r.SqlFetch)
      .WriteDecimal(r.SqlFetchTime)
      .WriteDecimal(r.HttpcCount)
      .WriteDecimal(r.HttpcTime)
      .WriteDecimal(r.MallocSum)
      .WriteDecimal(r.CpuSum);
  // A null map still takes up its block, a single 00 byte, which keeps the fields behind it in
  // step.
  detail::WriteTimeCountMap(out, r.SqlMap.get());
  detail::WriteTimeCountMap(out, r.HttpcMap.get());
  // The thresholds add up: version 3 appends the apdex pair alone, while 4, 5 and above append
  // both groups.
  if (version > 2) out.WriteDecimal(r.ApdexSatisfied).WriteDecimal(r.ApdexTolerated);
  if (version > 3) out.WriteDecimal(r.TimeMin).WriteDecimal(r.TimeStd);
}

std::unique_ptr<TransactionRec> ReadTransactionRec(io::DataInputX& in) {
  // Profiled has no place on the wire, so it stays false here whatever the writer held.
  auto r = std::make_unique<TransactionRec>();
  r->Hash = in.ReadInt();
  const uint8_t version = in.ReadByte();
  // Checked before the first decimal is read; the hash and version bytes have been consumed by
  // then.
  if (version < 2) throw Error("not supported for a old version");
  r->Count = ReadDecimalInt32(in);
  r->Error = ReadDecimalInt32(in);
  r->TimeSum = in.ReadDecimal();
  r->TimeMax = ReadDecimalInt32(in);
  r->SqlCount = ReadDecimalInt32(in);
  r->SqlTime = in.ReadDecimal();
  r->SqlFetch = ReadDecimalInt32(in);
  r->SqlFetchTime = in.ReadDecimal();
  r->HttpcCount = ReadDecimalInt32(in);
  r->HttpcTime = in.ReadDecimal();
  r->MallocSum = in.ReadDecimal();
  r->CpuSum = in.ReadDecimal();
  r->SqlMap = detail::ReadTimeCountMap(in);
  r->HttpcMap = detail::ReadTimeCountMap(in);
  // Groups missing from an older layout keep their zero defaults, so the caller cannot tell them
  // from measured zeros.
  if (version > 2) {
    r->ApdexSatisfied = ReadDecimalInt32(in);
    r->ApdexTolerated = ReadDecimalInt32(in);
  }
  if (version > 3) {
    r->TimeMin = ReadDecimalInt32(in);
    r->TimeStd = in.ReadDecimal();
  }
  return r;
}

}  // namespace korvex::baselib::lang::pack
