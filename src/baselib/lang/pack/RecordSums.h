#pragma once

// Field groups that several statistics records share, written once for all of them.

#include <algorithm>
#include <cstdint>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/TimeCount.h"

namespace korvex::baselib::lang::pack::detail {

// SqlRec and HttpcRec: sums added, the smaller TimeMin (0 included), the larger TimeMax, and
// Service taken from `b` only while unset.
template <class R>
void MergeCallSums(R& a, const R& b) {
  AddTo(a.CountTotal, b.CountTotal);
  AddTo(a.CountError, b.CountError);
  AddTo(a.TimeSum, b.TimeSum);
  AddTo(a.TimeStd, b.TimeStd);
  a.TimeMin = std::min(a.TimeMin, b.TimeMin);
  a.TimeMax = std::max(a.TimeMax, b.TimeMax);
  if (a.Service == 0) a.Service = b.Service;
}

// SqlRec and HttpcRec: decimals CountTotal, CountError, the marker -1 that tells a reader
// Service follows, then TimeSum, TimeStd, TimeMin, TimeMax.
template <class R>
void WriteCallTimes(io::DataOutputX& out, const R& r) {
  out.WriteDecimal(r.CountTotal).WriteDecimal(r.CountError).WriteDecimal(-1);
  out.WriteDecimal(r.TimeSum).WriteDecimal(r.TimeStd).WriteDecimal(r.TimeMin).WriteDecimal(
      r.TimeMax);
}

// The same fields; true when the marker says Service follows the record's other fields (an
// older record has a non-negative value there and no Service).
template <class R>
bool ReadCallTimes(io::DataInputX& in, R& r) {
  r.CountTotal = static_cast<int32_t>(in.ReadDecimal());
  r.CountError = static_cast<int32_t>(in.ReadDecimal());
  const auto marker = static_cast<int32_t>(in.ReadDecimal());
  r.TimeSum = in.ReadDecimal();
  r.TimeStd = in.ReadDecimal();
  r.TimeMin = static_cast<int32_t>(in.ReadDecimal());
  r.TimeMax = static_cast<int32_t>(in.ReadDecimal());
  return marker < 0;
}

// TransactionRec and ServiceRec: the sums of a service and the larger TimeMax.
template <class R>
void MergeServiceSums(R& a, const R& b) {
  AddTo(a.Count, b.Count);
  AddTo(a.Error, b.Error);
  AddTo(a.TimeSum, b.TimeSum);
  AddTo(a.SqlCount, b.SqlCount);
  AddTo(a.SqlTime, b.SqlTime);
  AddTo(a.SqlFetch, b.SqlFetch);
  AddTo(a.SqlFetchTime, b.SqlFetchTime);
  AddTo(a.HttpcCount, b.HttpcCount);
  AddTo(a.HttpcTime, b.HttpcTime);
  AddTo(a.MallocSum, b.MallocSum);
  AddTo(a.CpuSum, b.CpuSum);
  a.TimeMax = std::max(a.TimeMax, b.TimeMax);
}

// TransactionRec and ServiceRec: Profiled when either is, and both maps merged key by key.
template <class R>
void MergeServiceMaps(R& a, const R& b) {
  a.Profiled = a.Profiled || b.Profiled;
  MergeTimeCountMap(a.SqlMap, b.SqlMap.get());
  MergeTimeCountMap(a.HttpcMap, b.HttpcMap.get());
}

}  // namespace korvex::baselib::lang::pack::detail
