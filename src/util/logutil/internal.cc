/*
 * Converts between epoch milliseconds, day numbers and "yyyymmdd" texts, and formats the timestamp
 * that starts a log line. Day numbers count from 2000-01-01 UTC, so DateText gets its date by
 * multiplying a number back into milliseconds. The functions share no state, and a day or text
 * they do not accept gives nullopt.
 */
#include "util/logutil/internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "baselib/util/dateutil/DateTimeHelper.h"
#include "baselib/util/dateutil/dateutil.h"

namespace korvex::util::logutil {

namespace dateutil = korvex::baselib::util::dateutil;

namespace {
// Midnight UTC of 2000-01-01, where the day table starts.
constexpr int64_t kBaseTime = 946684800000;
}  // namespace

int64_t DayNumberOf(int64_t millis) { return std::max<int64_t>(0, dateutil::GetDateUnit(millis)); }

std::optional<std::string> DateText(int64_t day) {
  if (day < 0 || day > dateutil::DateTimeHelper::LAST_DATE) return std::nullopt;
  // Day 8825 gives 946684800000 + 8825 * 86400000 = 1709164800000, which is 20240229.
  return dateutil::YYYYMMDD(kBaseTime + day * dateutil::MILLIS_PER_DAY);
}

std::optional<int64_t> YmdTime(std::string_view date) {
  namespace chr = std::chrono;
  if (date.size() != 8) return std::nullopt;
  int v[8];
  for (size_t i = 0; i < 8; ++i) {
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
    v[i] = date[i] - '0';
  }
  const chr::year_month_day ymd{chr::year(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3]),
                                chr::month(static_cast<unsigned>(v[4] * 10 + v[5])),
                                chr::day(static_cast<unsigned>(v[6] * 10 + v[7]))};
  // 20250230 passes the digit loop but is no calendar date, so it must stop here, before the day
  // table is asked.
  if (!ymd.ok()) return std::nullopt;
  return dateutil::GetYmdTime(date);
}

void AppendLinePrefix(std::string& out, const std::tm& tm) {
  char buf[32];
  int n = std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // snprintf returns the length it wanted, which may exceed the buffer, or a negative value on
  // error; the cap keeps append inside buf.
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
}

}  // namespace korvex::util::logutil
