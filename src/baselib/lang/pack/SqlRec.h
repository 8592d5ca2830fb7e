#pragma once

#include <cstdint>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"

namespace korvex::baselib::lang::pack {

/// One database connection and SQL statement in a statistics period.
/// Wire form: int32 Dbc, int32 Sql, byte SqlCrud, decimals CountTotal, CountError, the marker
/// decimal -1, decimals TimeSum, TimeStd, TimeMin, TimeMax, FetchCount, FetchTime, UpdateCount,
/// Service. An older record has a non-negative value in the marker's place and no Service.
struct SqlRec {
  /// Dbc in the high 32 bits, Sql as unsigned in the low.
  int64_t Key() const;
  void SetDbcSql(int32_t dbc, int32_t sql) {
    Dbc = dbc;
    Sql = sql;
  }
  double GetDeviation() const;
  /// Sums added, the smaller TimeMin (0 included) and the larger TimeMax; Service taken from
  /// `other` only while unset.
  void Merge(const SqlRec& other);
  void Write(io::DataOutputX& out) const;
  SqlRec& Read(io::DataInputX& in);

  int32_t Dbc = 0;
  int32_t Sql = 0;
  uint8_t SqlCrud = 0;
  int32_t CountTotal = 0;
  int32_t CountError = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;  // sum of the squared times
  int32_t TimeMin = 0;
  int32_t TimeMax = 0;
  int64_t FetchCount = 0;
  int64_t FetchTime = 0;
  int64_t UpdateCount = 0;
  int32_t Service = 0;
};

}  // namespace korvex::baselib::lang::pack
