/*
 * Turns millisecond times into date and clock texts, unit counts and shifted times, and reads date
 * texts back, with BASE_TIME as the start of day 0, 2000-01-01. The constructor fills a table with
 * a row per day of 2000 to 2099 and the index of each month's first day, which the methods here
 * then only read. Formatting splits a time into a day index and the milliseconds within that day:
 * the index picks a row, or a std::chrono date past the table, and the milliseconds give the
 * clock. Date texts go the other way, through IndexOf to a row.
 */
#include "baselib/util/dateutil/DateTimeHelper.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "baselib/util/dateutil/dateutil.h"

namespace korvex::baselib::util::dateutil {

namespace {

constexpr const char* kWeekdays[7] = {"Mon", "Tue", "Wed", "Thr", "Fri", "Sat", "Sun"};
// 2000-01-01 was a Saturday.
constexpr int kFirstWeekday = 5;
// February stands without its leap day, which the constructor adds.
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace chr = std::chrono;

// Day 0 of the calendar whatever BASE_TIME is: the base moves the instant a day starts, not the
// date it carries.
constexpr chr::sys_days kEpoch2000 = chr::sys_days{chr::year{2000} / 1 / 1};
// The calendar beyond the table ends where the library's years end.
constexpr int64_t kLastCivilDay =
    (chr::sys_days{chr::year::max() / chr::December / 31} - kEpoch2000).count();

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs v in 0..99; a larger value would give a character past '9'.
void Append2(std::string& out, int64_t v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void Append3(std::string& out, int64_t v) {
  out += static_cast<char>('0' + v / 100);
  Append2(out, v % 100);
}

// The year is not padded and can grow beyond four digits past the table; 24 bytes hold even the
// longest int64_t, 20 characters with its sign.
void AppendYmd(std::string& out, int64_t y, int m, int d) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, y);
  out.append(buf, r.ptr);
  Append2(out, m);
  Append2(out, d);
}

// hh mi ss with the separator between them (none when sep is 0).
void AppendClock(std::string& out, int64_t rest, char sep) {
  Append2(out, rest / MILLIS_PER_HOUR);
  if (sep != 0) out += sep;
  Append2(out, rest % MILLIS_PER_HOUR / MILLIS_PER_MINUTE);
  if (sep != 0) out += sep;
  Append2(out, rest % MILLIS_PER_MINUTE / MILLIS_PER_SECOND);
}

// A decimal number with an optional sign; anything else, the empty text included, reads as 0.
int64_t ParseNumber(std::string_view s) {
  // from_chars accepts a minus sign but no plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters and overflow make the whole text unreadable: "1a" gives 0, not 1.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

// Characters [from, from + n) of s, shorter or empty where s ends first.
std::string_view Part(std::string_view s, size_t from, size_t n) {
  // substr throws when its start lies beyond the end, hence the test.
  return from < s.size() ? s.substr(from, n) : std::string_view();
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both operands have the same sign, so b alone tells the direction.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Rounds down for a positive b, where plain division goes toward zero: -1 / 12 is 0 with remainder
// -1, so the result is -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace

// n runs on across months and years, so it is both a row's index in days_ and its distance in days
// from BASE_TIME. The 100 years include 25 leap days, which makes 36525 rows; lookups index days_
// up to LAST_DATE, so the table has to reach that far.
DateTimeHelper::DateTimeHelper(int64_t base_time) : BASE_TIME(base_time) {
  days_.reserve(LAST_DATE + 1);
  std::string ymd;
  int n = 0;
  for (int y = 2000; y < 2100; ++y) {
    for (int m = 0; m < 12; ++m) {
      // Taken before the day loop advances n: for 2000, January gets 0, February 31 and March 60.
      month_start_[y - 2000][m] = n;
      int len = kMonthDays[m] + (m == 1 && IsLeap(y) ? 1 : 0);
      for (int d = 1; d <= len; ++d, ++n) {
        Day& day = days_.emplace_back();
        day.yyyy = static_cast<int16_t>(y);
        day.mm = static_cast<int8_t>(m + 1);
        day.dd = static_cast<int8_t>(d);
        ymd.clear();
        AppendYmd(ymd, y, m + 1, d);
        std::memcpy(day.date.text, ymd.data(), sizeof day.date.text);
        std::memcpy(day.wday.text, kWeekdays[(kFirstWeekday + n) % 7], sizeof day.wday.text);
        day.time = BASE_TIME + n * MILLIS_PER_DAY;
      }
    }
  }
}

DateTimeHelper::Split DateTimeHelper::SplitTime(int64_t t) const {
  // Callers pass t >= BASE_TIME, so the difference neither wraps nor goes negative.
  int64_t d = t - BASE_TIME;
  // With a difference of 0 or more, the remainder stays below one day, which keeps the hours under
  // 24 and within the two digits AppendClock writes.
  return {d / MILLIS_PER_DAY, d % MILLIS_PER_DAY};
}

DateTimeHelper::Civil DateTimeHelper::CivilOf(int64_t day) const {
  if (day <= LAST_DATE) {
    const Day& d = days_[static_cast<size_t>(day)];
    return {d.yyyy, d.mm, d.dd};
  }
  // Past the last day std::chrono can name, the date stays at that day, while the clock part of a
  // text still follows the time.
  chr::year_month_day ymd{kEpoch2000 + chr::days{std::min(day, kLastCivilDay)}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

void DateTimeHelper::AppendDate(std::string& out, int64_t day) const {
  if (day <= LAST_DATE) {
    out += days_[static_cast<size_t>(day)].date.view();
    return;
  }
  Civil c = CivilOf(day);
  AppendYmd(out, c.yyyy, c.mm, c.dd);
}

std::string DateTimeHelper::datetime(int64_t t) const {
  if (t < BASE_TIME) return "20000101 00:00:00";
  Split s = SplitTime(t);
  std::string out;
  out.reserve(17);
  AppendDate(out, s.day);
  out += ' ';
  AppendClock(out, s.rest, ':');
  return out;
}

std::string DateTimeHelper::timestamp(int64_t t) const {
  if (t < BASE_TIME) return "20000101 00:00:00";
  Split s = SplitTime(t);
  std::string out;
  out.reserve(21);
  AppendDate(out, s.day);
  out += ' ';
  AppendClock(out, s.rest, ':');
  out += '.';
  Append3(out, s.rest % MILLIS_PER_SECOND);
  return out;
}

std::string DateTimeHelper::ymdhms(int64_t t) const {
  if (t < BASE_TIME) return "20000101000000";
  Split s = SplitTime(t);
  std::string out;
  out.reserve(14);
  AppendDate(out, s.day);
  AppendClock(out, s.rest, 0);
  return out;
}

std::string DateTimeHelper::yyyymmdd(int64_t t) const {
  if (t < BASE_TIME) return "20000101";
  std::string out;
  AppendDate(out, SplitTime(t).day);
  return out;
}

std::string DateTimeHelper::logtime(int64_t t) const {
  if (t < BASE_TIME) return "00:00:00.000";
  int64_t rest = SplitTime(t).rest;
  std::string out;
  out.reserve(12);
  AppendClock(out, rest, ':');
  out += '.';
  Append3(out, rest % MILLIS_PER_SECOND);
  return out;
}

std::string DateTimeHelper::hhmmss(int64_t t) const {
  if (t < BASE_TIME) return "000000";
  std::string out;
  AppendClock(out, SplitTime(t).rest, 0);
  return out;
}

std::string DateTimeHelper::hhmm(int64_t t) const {
  if (t < BASE_TIME) return "0000";
  int64_t rest = SplitTime(t).rest;
  std::string out;
  Append2(out, rest / MILLIS_PER_HOUR);
  Append2(out, rest % MILLIS_PER_HOUR / MILLIS_PER_MINUTE);
  return out;
}

std::string DateTimeHelper::weekday(int64_t t) const {
  if (t < BASE_TIME) return kWeekdays[kFirstWeekday];
  // Day 0 gives index 5, "Sat"; day 2 gives (5 + 2) % 7 = 0, "Mon".
  return kWeekdays[(kFirstWeekday + SplitTime(t).day % 7) % 7];
}

// The unit counts do not replace times before BASE_TIME as the text methods do. Their divisions
// truncate toward zero, so the last millisecond before the base falls in minute 0, as the base
// itself does.
int64_t DateTimeHelper::getTimeUnit(int64_t t) const { return detail::WrapSub(t, BASE_TIME); }
int64_t DateTimeHelper::getDateUnit(int64_t t) const { return getTimeUnit(t) / MILLIS_PER_DAY; }
int64_t DateTimeHelper::getMinUnit(int64_t t) const { return getTimeUnit(t) / MILLIS_PER_MINUTE; }
int64_t DateTimeHelper::getFiveMinUnit(int64_t t) const {
  return getTimeUnit(t) / MILLIS_PER_FIVE_MINUTE;
}
int64_t DateTimeHelper::getTenMinUnit(int64_t t) const {
  return getTimeUnit(t) / MILLIS_PER_TEN_MINUTE;
}
int64_t DateTimeHelper::getHourUnit(int64_t t) const { return getTimeUnit(t) / MILLIS_PER_HOUR; }

int64_t DateTimeHelper::reverseHourUnit(int64_t unit) const {
  return reverseUnit(unit, MILLIS_PER_HOUR);
}

int64_t DateTimeHelper::reverseUnit(int64_t unit, int64_t millis) const {
  // Multiplied as unsigned because overflow of a signed product is undefined; unsigned arithmetic
  // wraps.
  uint64_t product = static_cast<uint64_t>(unit) * static_cast<uint64_t>(millis);
  return detail::WrapAdd(static_cast<int64_t>(product), BASE_TIME);
}

int64_t DateTimeHelper::getDateMillis(int64_t t) const {
  return t < BASE_TIME ? 0 : SplitTime(t).rest;
}

// Removing the time of day leaves the day's first millisecond; before BASE_TIME the result is 0,
// not BASE_TIME.
int64_t DateTimeHelper::getDateStartTime(int64_t t) const {
  return t < BASE_TIME ? 0 : t - SplitTime(t).rest;
}

int DateTimeHelper::getHour(int64_t t) const {
  return t < BASE_TIME ? 0 : static_cast<int>(SplitTime(t).rest / MILLIS_PER_HOUR);
}

int DateTimeHelper::getMM(int64_t t) const {
  return t < BASE_TIME ? 0
                       : static_cast<int>(SplitTime(t).rest % MILLIS_PER_HOUR / MILLIS_PER_MINUTE);
}

// Needs yyyy in 2000..2099, which callers check first. The month is clamped to 1..12, but dd is
// just an offset from the month's first day and may run into a neighbouring month: 2023-02-30
// becomes 2023-03-02. The final clamp keeps the index inside the table.
int DateTimeHelper::IndexOf(int64_t yyyy, int64_t mm, int64_t dd) const {
  int64_t month = std::clamp<int64_t>(mm, 1, 12);
  int64_t index = month_start_[static_cast<size_t>(yyyy - 2000)][static_cast<size_t>(month - 1)];
  index = SaturatingAdd(index, SaturatingAdd(dd, -1));
  return static_cast<int>(std::clamp<int64_t>(index, 0, LAST_DATE));
}

int64_t DateTimeHelper::getYmdTime(std::string_view s) const {
  if (s.empty()) return 0;
  int64_t y = ParseNumber(Part(s, 0, 4));
  // Years past the table give the instant right after its last day, the start of 2100; getWeekDay
  // answers with the last day itself.
  if (y >= 2100) return days_[LAST_DATE].time + MILLIS_PER_DAY;
  if (y < 2000) return BASE_TIME;
  return days_[IndexOf(y, ParseNumber(Part(s, 4, 2)), ParseNumber(Part(s, 6, 2)))].time;
}

std::string DateTimeHelper::getWeekDay(std::string_view s) const {
  if (s.empty()) return std::string();
  int64_t y = ParseNumber(Part(s, 0, 4));
  if (y >= 2100) return std::string(days_[LAST_DATE].wday.view());
  if (y < 2000) return std::string(days_[0].wday.view());
  return std::string(
      days_[IndexOf(y, ParseNumber(Part(s, 4, 2)), ParseNumber(Part(s, 6, 2)))].wday.view());
}

// "0930" gives 9 * 3600000 + 30 * 60000 = 34200000; the fields are not checked against 23 and 59.
int64_t DateTimeHelper::hhmmTo(std::string_view s) const {
  if (s.empty()) return 0;
  return ParseNumber(Part(s, 0, 2)) * MILLIS_PER_HOUR +
         ParseNumber(Part(s, 2, 2)) * MILLIS_PER_MINUTE;
}

// The time of day is carried over only when the year lies inside the table; outside it the result
// is the start of the first or last day.
int64_t DateTimeHelper::ShiftTo(int64_t yyyy, int64_t mm, int dd, int64_t rest) const {
  if (yyyy < 2000) return BASE_TIME;
  if (yyyy >= 2100) return days_[LAST_DATE].time;
  return days_[IndexOf(yyyy, mm, dd)].time + rest;
}

// The day of the month goes to IndexOf unchanged, so 2024-02-29 plus one year becomes 2025-03-01.
int64_t DateTimeHelper::getYear(int64_t t, int64_t delta) const {
  if (t < BASE_TIME) return BASE_TIME;
  Split s = SplitTime(t);
  Civil c = CivilOf(s.day);
  return ShiftTo(SaturatingAdd(c.yyyy, delta), c.mm, c.dd, s.rest);
}

int64_t DateTimeHelper::getMonth(int64_t t, int64_t delta) const {
  if (t < BASE_TIME) return BASE_TIME;
  Split s = SplitTime(t);
  Civil c = CivilOf(s.day);
  // Months counted from 0; a negative count borrows from the years.
  int64_t m0 = SaturatingAdd(c.mm - 1, delta);
  // January with delta -1 gives m0 = -1: the remainder -1 becomes month 12, and FloorDiv takes one
  // year off.
  int64_t month = m0 % 12 + (m0 % 12 < 0 ? 12 : 0) + 1;
  return ShiftTo(SaturatingAdd(c.yyyy, FloorDiv(m0, 12)), month, c.dd, s.rest);
}

int64_t DateTimeHelper::getDate(int64_t t, int64_t delta) const {
  if (t < BASE_TIME) return BASE_TIME;
  Split s = SplitTime(t);
  // Saturating keeps an extreme delta from wrapping round to the other end, so the two limits
  // below still catch it.
  int64_t k = SaturatingAdd(s.day, delta);
  if (k < 0) return BASE_TIME;
  if (k >= LAST_DATE) return days_[LAST_DATE].time;
  return days_[static_cast<size_t>(k)].time + s.rest;
}

}  // namespace korvex::baselib::util::dateutil
