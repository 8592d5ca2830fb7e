#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/TimeCount.h"

namespace korvex::baselib::lang::pack {

/// One service in a statistics period. The record version travels in every record after the
/// hash: 2 is the base layout, 3 adds the apdex pair, 4 (and above) TimeMin and TimeStd.
struct TransactionRec {
  void SetUrlHash(int32_t h) { Hash = h; }
  /// Sums added and the larger TimeMax; maps, apdex, TimeMin, TimeStd and Profiled stay.
  void MergeForStat(const TransactionRec& other);
  /// MergeForStat, Profiled when either is, and the two maps merged key by key.
  void Merge(const TransactionRec& other);
  std::string ToString() const;

  int32_t Hash = 0;
  bool Profiled = false;  // never written
  int32_t Count = 0;
  int32_t Error = 0;
  int64_t TimeSum = 0;
  int32_t TimeMax = 0;
  int32_t SqlCount = 0;
  int64_t SqlTime = 0;
  int32_t SqlFetch = 0;
  int64_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int64_t HttpcTime = 0;
  int64_t MallocSum = 0;
  int64_t CpuSum = 0;
  std::unique_ptr<TimeCountMap> SqlMap;
  std::unique_ptr<TimeCountMap> HttpcMap;
  int32_t ApdexSatisfied = 0;
  int32_t ApdexTolerated = 0;
  int32_t TimeMin = 0;
  int64_t TimeStd = 0;  // sum of the squared times
};

/// int32 Hash, the version byte, decimals Count to CpuSum, the SqlMap and HttpcMap blocks, then
/// the apdex pair from version 3 and TimeMin, TimeStd from version 4.
void WriteTransactionRec(io::DataOutputX& out, const TransactionRec& rec, uint8_t version);
/// Versions 0 and 1 raise "not supported for a old version".
std::unique_ptr<TransactionRec> ReadTransactionRec(io::DataInputX& in);

}  // namespace korvex::baselib::lang::pack
