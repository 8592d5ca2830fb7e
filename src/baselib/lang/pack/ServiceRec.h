#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/TimeCount.h"

namespace korvex::baselib::lang::pack {

/// One service, the wider record of the service statistics pack (written, never read).
struct ServiceRec {
  void SetUrlHash(int32_t h) { Hash = h; }
  /// Profiled when either is; every count and sum added; the smaller TimeMin (0 included) and
  /// larger TimeMax; the maps merged key by key.
  void Merge(const ServiceRec& other);
  std::string ToString() const;

  int32_t Hash = 0;
  bool Profiled = false;
  int32_t Count = 0;
  int32_t Error = 0;
  int32_t Actived = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;
  int32_t TimeMin = 0;
  int32_t TimeMax = 0;
  int32_t SqlCount = 0;
  int64_t SqlTime = 0;
  int32_t SqlFetch = 0;
  int64_t SqlFetchTime = 0;
  int32_t SqlUpdateRecord = 0;
  int32_t SqlCommitCount = 0;
  int32_t SqlSelect = 0;
  int32_t SqlUpdate = 0;
  int32_t SqlDelete = 0;
  int32_t SqlInsert = 0;
  int32_t SqlOthers = 0;
  int32_t HttpcCount = 0;
  int64_t HttpcTime = 0;
  int64_t MallocSum = 0;
  int64_t CpuSum = 0;
  int32_t Status200 = 0;
  int32_t Status300 = 0;
  int32_t Status400 = 0;
  int32_t Status500 = 0;
  std::unique_ptr<TimeCountMap> SqlMap;
  std::unique_ptr<TimeCountMap> HttpcMap;
};

/// int32 Hash, bool Profiled, decimals Count to Status500 in declaration order, then the SqlMap
/// and HttpcMap blocks.
void WriteServiceRec(io::DataOutputX& out, const ServiceRec& rec);

}  // namespace korvex::baselib::lang::pack
