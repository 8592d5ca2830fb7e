#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/variable/I2.h"
#include "baselib/lang/variable/I3.h"

namespace korvex::baselib::lang::pack {

/// One outgoing call target in a statistics period.
/// Wire form: int32 Url, Host, Port, decimals CountTotal, CountError, the marker decimal -1,
/// decimals TimeSum, TimeStd, TimeMin, TimeMax, Service. An older record has a non-negative value
/// in the marker's place and no Service.
struct HttpcRec {
  std::shared_ptr<variable::I2> KeyHostPort() const { return variable::NewI2(Host, Port); }
  std::shared_ptr<variable::I3> KeyFull() const { return variable::NewI3(Url, Host, Port); }
  void SetUrlHostPort(int32_t url, int32_t host, int32_t port) {
    Url = url;
    Host = host;
    Port = port;
  }
  double GetDeviation() const;
  /// As SqlRec::Merge.
  void Merge(const HttpcRec& other);
  void Write(io::DataOutputX& out) const;
  HttpcRec& Read(io::DataInputX& in);
  std::string ToString() const;

  int32_t Url = 0;
  int32_t Host = 0;
  int32_t Port = 0;
  int32_t CountTotal = 0;
  int32_t CountError = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;  // sum of the squared times
  int32_t TimeMin = 0;
  int32_t TimeMax = 0;
  int32_t Service = 0;
};

}  // namespace korvex::baselib::lang::pack
