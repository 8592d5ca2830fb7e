/*
 * Combines, prints and encodes the statistics of one service. Merge folds another record into this
 * one, using the shared helpers for the fields that TransactionRec also has and adding the rest
 * itself. WriteServiceRec then emits the totals by position, without names. A new counter
 * therefore needs a place in both Merge and WriteServiceRec, and its place in the latter changes
 * the wire layout.
 */
#include "baselib/lang/pack/ServiceRec.h"

#include <algorithm>

#include "baselib/lang/pack/RecordSums.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

// Hash is neither compared nor changed, so the caller must pair records of the same service. The
// other record is only read and keeps its own maps.
void ServiceRec::Merge(const ServiceRec& o) {
  detail::MergeServiceSums(*this, o);
  detail::MergeServiceMaps(*this, o);
  // From here on come the fields that MergeServiceSums does not touch; adding one of its fields
  // here as well would count it twice.
  detail::AddTo(Actived, o.Actived);
  detail::AddTo(TimeStd, o.TimeStd);
  detail::AddTo(SqlUpdateRecord, o.SqlUpdateRecord);
  detail::AddTo(SqlCommitCount, o.SqlCommitCount);
  detail::AddTo(SqlSelect, o.SqlSelect);
  detail::AddTo(SqlUpdate, o.SqlUpdate);
  detail::AddTo(SqlDelete, o.SqlDelete);
  detail::AddTo(SqlInsert, o.SqlInsert);
  detail::AddTo(SqlOthers, o.SqlOthers);
  detail::AddTo(Status200, o.Status200);
  detail::AddTo(Status300, o.Status300);
  detail::AddTo(Status400, o.Status400);
  detail::AddTo(Status500, o.Status500);
  // A TimeMin of 0 counts as a real minimum: merging a record with 40 into a freshly made one
  // leaves 0, not 40.
  TimeMin = std::min(TimeMin, o.TimeMin);
}

// Gives a shortened view for reading: fetch, statement-kind, status, memory and CPU figures and
// both maps are left out, so equal texts don't mean equal records.
std::string ServiceRec::ToString() const {
  using std::to_string;
  return detail::LineText({"ServiceRec [hash=",
                           to_string(Hash),
                           ", profiled=",
                           Profiled ? "true" : "false",
                           ", count=",
                           to_string(Count),
                           ", error=",
                           to_string(Error),
                           ", actived=",
                           to_string(Actived),
                           ", time_sum=",
                           to_string(TimeSum),
                           ", time_std=",
                           to_string(TimeStd),
                           ", time_min=",
                           to_string(TimeMin),
                           ", time_max=",
                           to_string(TimeMax),
                           ", sql_count=",
                           to_string(SqlCount),
                           ", sql_time=",
                           to_string(SqlTime),
                           ", httpc_count=",
                           to_string(HttpcCount),
                           ", httpc_time=",
                           to_string(HttpcTime),
                           "]"});
}

void WriteServiceRec(io::DataOutputX& out, const ServiceRec& r) {
  out.WriteInt(r.Hash).WriteBool(r.Profiled);
  // The list's order is the wire order. The int64_t braces give every element one type, which the
  // loop needs to deduce its list; they also refuse a narrowing conversion should a field's type
  // change.
  for (const int64_t v : {int64_t{r.Count},
                          int64_t{r.Error},
                          int64_t{r.Actived},
                          r.TimeSum,
                          r.TimeStd,
                          int64_t{r.TimeMin},
                          int64_t{r.TimeMax},
                          int64_t{r.SqlCount},
                          r.SqlTime,
                          int64_t{r.SqlFetch},
                          r.SqlFetchTime,
                          int64_t{r.SqlUpdateRecord},
                          int64_t{r.SqlCommitCount},
                          int64_t{r.SqlSelect},
                          int64_t{r.SqlUpdate},
                          int64_t{r.SqlDelete},
                          int64_t{r.SqlInsert},
                          int64_t{r.SqlOthers},
                          int64_t{r.HttpcCount},
                          r.HttpcTime,
                          r.MallocSum,
                          r.CpuSum,
                          int64_t{r.Status200},
                          int64_t{r.Status300},
                          int64_t{r.Status400},
                          int64_t{r.Status500}}) {
    out.WriteDecimal(v);
  }
  // The maps follow the decimals, SqlMap first; get() lends them to the writer while the record
  // keeps ownership.
  detail::WriteTimeCountMap(out, r.SqlMap.get());
  detail::WriteTimeCountMap(out, r.HttpcMap.get());
}

}  // namespace korvex::baselib::lang::pack
