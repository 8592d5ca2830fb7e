#pragma once

#include <cstdint>
#include <string>

namespace korvex::baselib::util::dateutil {

/// One calendar day of the date table.
struct Day {
  int yyyy = 0;
  int mm = 0;
  int dd = 0;
  // Year, then month and day with two digits each: 20240229.
  std::string date;
  // Three-letter weekday name; Thursday is "Thr".
  std::string wday;
  // Epoch milliseconds at which the day starts.
  int64_t time = 0;
};

}  // namespace korvex::baselib::util::dateutil
