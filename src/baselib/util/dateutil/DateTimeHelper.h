#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/util/dateutil/Day.h"

namespace korvex::baselib::util::dateutil {

/// Date texts and period numbers from a table of every day from 2000-01-01 to 2099-12-31, built
/// once. Immutable after construction, so every operation may run on any thread. Times before
/// 2000-01-01 give the texts of its first moment; times from 2100-01-01 on are formatted from a
/// computed date.
class DateTimeHelper {
 public:
  /// base_time: epoch milliseconds of 2000-01-01 00:00 in the helper's zone.
  explicit DateTimeHelper(int64_t base_time);

  const int64_t BASE_TIME;
  // Index of 2099-12-31 in the day table.
  static constexpr int LAST_DATE = 36524;

  std::string datetime(int64_t t) const;   // 20231114 22:13:20
  std::string timestamp(int64_t t) const;  // 20231114 22:13:20.123
  std::string ymdhms(int64_t t) const;     // 20231114221320
  std::string yyyymmdd(int64_t t) const;   // 20231114
  std::string logtime(int64_t t) const;    // 22:13:20.123
  std::string hhmmss(int64_t t) const;     // 221320
  std::string hhmm(int64_t t) const;       // 2213
  std::string weekday(int64_t t) const;

  // Periods since BASE_TIME, truncated toward zero.
  int64_t getTimeUnit(int64_t t) const;
  int64_t getDateUnit(int64_t t) const;
  int64_t getMinUnit(int64_t t) const;
  int64_t getFiveMinUnit(int64_t t) const;
  int64_t getTenMinUnit(int64_t t) const;
  int64_t getHourUnit(int64_t t) const;
  int64_t reverseHourUnit(int64_t unit) const;
  int64_t reverseUnit(int64_t unit, int64_t millis) const;

  // 0 for times before BASE_TIME.
  int64_t getDateMillis(int64_t t) const;
  int64_t getDateStartTime(int64_t t) const;
  int getHour(int64_t t) const;
  int getMM(int64_t t) const;

  /// Start of the day written as yyyymmdd; 0 for the empty text, BASE_TIME before 2000, the start
  /// of 2100-01-01 from 2100 on.
  int64_t getYmdTime(std::string_view s) const;
  std::string getWeekDay(std::string_view s) const;
  /// hhmm as milliseconds from midnight.
  int64_t hhmmTo(std::string_view s) const;

  // The same time of day shifted by whole years, months or days, within 2000-01-01 to 2099-12-31.
  int64_t getYear(int64_t t, int64_t delta) const;
  int64_t getMonth(int64_t t, int64_t delta) const;
  int64_t getDate(int64_t t, int64_t delta) const;

  /// The table entry of day number i since BASE_TIME, 0 to LAST_DATE.
  const Day& DayAt(int i) const { return days_[static_cast<size_t>(i)]; }

 private:
  struct Civil {
    int64_t yyyy;
    int mm;
    int dd;
  };
  struct Split {
    int64_t day;   // day number since BASE_TIME
    int64_t rest;  // milliseconds into the day
  };

  Split SplitTime(int64_t t) const;
  Civil CivilOf(int64_t day) const;
  void AppendDate(std::string& out, int64_t day) const;
  // Day number of a date in 2000-2099; a month or day off the calendar moves along the table.
  int IndexOf(int64_t yyyy, int64_t mm, int64_t dd) const;
  int64_t ShiftTo(int64_t yyyy, int64_t mm, int dd, int64_t rest) const;

  std::vector<Day> days_;
  // Index in days_ of the first day of each month, by year since 2000 and month index.
  std::array<std::array<int, 12>, 100> month_start_{};
};

}  // namespace korvex::baselib::util::dateutil
