#pragma once

#include <cstdint>

#include "baselib/lang/service/Service.h"

namespace korvex::baselib::lang::service {

/// The fields of every older service record. Body: Seq as int64, decimals EndTime, Service,
/// Elapsed, Error, CpuTime, SqlCount, SqlTime, SqlFetchCount, SqlFetchTime, Malloc, HttpcCount,
/// HttpcTime, Active as one byte, decimal Steps_data_pos. Mtid, Mdepth and Mcaller stay off the
/// wire here.
class AbstractService : public Service {
 public:
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;

  int64_t Seq = 0;
  int64_t EndTime = 0;
  int32_t Service = 0;
  int32_t Elapsed = 0;
  int64_t Error = 0;
  int32_t CpuTime = 0;
  int64_t Malloc = 0;
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t SqlFetchCount = 0;
  int32_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  bool Active = false;
  int64_t Steps_data_pos = 0;
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;
};

}  // namespace korvex::baselib::lang::service
