/*
 * Date texts and period numbers come from one shared helper built on the 2000-01-01 base; each
 * function here only forwards to it. The two forms without an argument pass Now(), not the local
 * clock, so their results move with the server-time correction.
 */
#include "baselib/util/dateutil/DateTimeHelper.h"
#include "baselib/util/dateutil/dateutil.h"

namespace korvex::baselib::util::dateutil {

namespace {

// 2000-01-01 00:00:00 UTC.
constexpr int64_t kUtcBaseTime = 946684800000;

// Built on first use and never destroyed: threads format times during exit.
const DateTimeHelper& helper() {
  // Initialization of a function-local static is thread-safe, so threads racing on the first call
  // share one helper.
  static const DateTimeHelper* h = new DateTimeHelper(kUtcBaseTime);
  return *h;
}

}  // namespace

std::string DateTime(int64_t t) { return helper().datetime(t); }
std::string TimeStamp(int64_t t) { return helper().timestamp(t); }
std::string TimeStampNow() { return helper().timestamp(Now()); }
std::string YYYYMMDD(int64_t t) { return helper().yyyymmdd(t); }
std::string Ymdhms(int64_t t) { return helper().ymdhms(t); }
int64_t GetDateUnit(int64_t t) { return helper().getDateUnit(t); }
int64_t GetDateUnitNow() { return helper().getDateUnit(Now()); }
int64_t GetMinUnit(int64_t t) { return helper().getMinUnit(t); }
int64_t GetFiveMinUnit(int64_t t) { return helper().getFiveMinUnit(t); }
int64_t GetYmdTime(std::string_view s) { return helper().getYmdTime(s); }

}  // namespace korvex::baselib::util::dateutil
