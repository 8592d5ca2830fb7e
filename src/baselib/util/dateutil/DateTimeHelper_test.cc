/*
 * Pins the date texts, period numbers, parsing and date shifts to fixed UTC values, mostly by
 * looping over tables of cases. Some checks go through free functions and others through one
 * shared helper built on kBase; both are held to the same UTC values, so the free functions have
 * to work from that base too. One test swaps in a fake clock and sets the process-wide server-time
 * correction, which it brings back to zero before it ends. The last test compares every entry of
 * the day table with the standard calendar.
 */
#include "baselib/util/dateutil/DateTimeHelper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "baselib/util/dateutil/dateutil.h"
#include "test/support/FakeClock.h"

namespace korvex::baselib::util::dateutil {

using korvex::test::support::FakeClock;
namespace {

constexpr int64_t kBase = 946684800000;      // 2000-01-01 00:00:00.000
// Equals kBase plus 36525 days of 86400000 ms, so it is the first instant past the day table, and
// kLastDay is exactly one day earlier.
constexpr int64_t k2100 = 4102444800000;     // 2100-01-01 00:00:00.000
constexpr int64_t kLastDay = 4102358400000;  // 2099-12-31 00:00:00.000
// Lies 753315200123 ms after kBase, which is 8718 whole days and 80000123 ms; the expected values
// for this time below follow from those two numbers.
constexpr int64_t kT = 1700000000123;        // 2023-11-14 22:13:20.123, a Tuesday
constexpr int64_t kMar15 = 1710496800000;    // 2024-03-15 10:00:00.000

// The helper is built on the first call and then shared, so the table of 36525 days is filled once
// for this accessor. Sharing is harmless because the helper does not change after construction.
const DateTimeHelper& Utc() {
  static const DateTimeHelper h(kBase);
  return h;
}

TEST(DateTextTest, Table) {
  struct Case {
    int64_t t;
    const char* datetime;
    const char* timestamp;
    const char* ymdhms;
    const char* yyyymmdd;
    const char* logtime;
    const char* hhmmss;
    const char* hhmm;
    const char* weekday;
  };
  // The rows with 5, 50 and 3723004 ms check zero padding: 3723004 is 1 h, 2 min, 3 s and 4 ms,
  // written 01:02:03.004. In the row for March 2100, 4107542400000 is k2100 plus 59 days, 31 for
  // January and 28 for February; a leap day would make it February 29.
  const Case cases[] = {
      {kBase, "20000101 00:00:00", "20000101 00:00:00.000", "20000101000000", "20000101",
       "00:00:00.000", "000000", "0000", "Sat"},
      {kT, "20231114 22:13:20", "20231114 22:13:20.123", "20231114221320", "20231114",
       "22:13:20.123", "221320", "2213", "Tue"},
      {kBase + 5, "20000101 00:00:00", "20000101 00:00:00.005", "20000101000000", "20000101",
       "00:00:00.005", "000000", "0000", "Sat"},
      {kBase + 50, "20000101 00:00:00", "20000101 00:00:00.050", "20000101000000", "20000101",
       "00:00:00.050", "000000", "0000", "Sat"},
      {947116800000 + 3723004, "20000106 01:02:03", "20000106 01:02:03.004", "20000106010203",
       "20000106", "01:02:03.004", "010203", "0102", "Thr"},
      // Before the base: the first moment's texts, milliseconds left out of the timestamp.
      {kBase - 1, "20000101 00:00:00", "20000101 00:00:00", "20000101000000", "20000101",
       "00:00:00.000", "000000", "0000", "Sat"},
      {INT64_MIN, "20000101 00:00:00", "20000101 00:00:00", "20000101000000", "20000101",
       "00:00:00.000", "000000", "0000", "Sat"},
      {kLastDay + 86399999, "20991231 23:59:59", "20991231 23:59:59.999", "20991231235959",
       "20991231", "23:59:59.999", "235959", "2359", "Thr"},
      // Past the table the date is computed; 2100 is not a leap year.
      {k2100, "21000101 00:00:00", "21000101 00:00:00.000", "21000101000000", "21000101",
       "00:00:00.000", "000000", "0000", "Fri"},
      {4107542400000 + 1, "21000301 00:00:00", "21000301 00:00:00.001", "21000301000000",
       "21000301", "00:00:00.001", "000000", "0000", "Mon"},
      {253402300799999, "99991231 23:59:59", "99991231 23:59:59.999", "99991231235959", "99991231",
       "23:59:59.999", "235959", "2359", "Fri"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(DateTime(c.t), c.datetime);
    EXPECT_EQ(TimeStamp(c.t), c.timestamp);
    EXPECT_EQ(Ymdhms(c.t), c.ymdhms);
    EXPECT_EQ(YYYYMMDD(c.t), c.yyyymmdd);
    EXPECT_EQ(Utc().logtime(c.t), c.logtime);
    EXPECT_EQ(Utc().hhmmss(c.t), c.hhmmss);
    EXPECT_EQ(Utc().hhmm(c.t), c.hhmm);
    EXPECT_EQ(Utc().weekday(c.t), c.weekday);
  }
}

TEST(DateTextTest, FarFutureTimesFormatWithoutFailing) {
  // Beyond the calendar library's last year the date stays at its last day.
  for (int64_t t : {INT64_MAX, INT64_MAX / 2, int64_t{1} << 50}) {
    SCOPED_TRACE(t);
    // The year 32767 has five digits, so the date takes nine characters and the compact text
    // fifteen instead of fourteen. The calls whose results are cast to void only have to return,
    // even with the most extreme deltas.
    EXPECT_EQ(TimeStamp(t).substr(0, 9), "327671231");
    EXPECT_EQ(Ymdhms(t).size(), 15u);
    (void)Utc().weekday(t);
    (void)Utc().getYear(t, -30000);
    (void)Utc().getMonth(t, INT64_MIN);
    (void)Utc().getDate(t, INT64_MIN);
  }
}

TEST(PeriodUnitTest, Table) {
  struct Case {
    int64_t t;
    int64_t date, min, five_min, ten_min, hour;
  };
  // For kT, 753315200123 / 60000 gives minute 12555253 and / 3600000 gives hour 209254. The row at
  // kBase - 86400001 tells truncation from rounding down: it stays at day -1 and minute -1440,
  // where rounding down would give -2 and -1441.
  const Case cases[] = {
      {kBase, 0, 0, 0, 0, 0},
      {kT, 8718, 12555253, 2511050, 1255525, 209254},
      // Truncation toward zero: the last millisecond before the base is still unit 0.
      {kBase - 1, 0, 0, 0, 0, 0},
      {kBase - 86400000, -1, -1440, -288, -144, -24},
      {kBase - 86400001, -1, -1440, -288, -144, -24},
      {k2100, 36525, 52596000, 10519200, 5259600, 876600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(GetDateUnit(c.t), c.date);
    EXPECT_EQ(GetMinUnit(c.t), c.min);
    EXPECT_EQ(GetFiveMinUnit(c.t), c.five_min);
    EXPECT_EQ(Utc().getTenMinUnit(c.t), c.ten_min);
    EXPECT_EQ(Utc().getHourUnit(c.t), c.hour);
    EXPECT_EQ(Utc().getTimeUnit(c.t), c.t - kBase);
  }
  // Turning a unit back gives the start of its period, not the original time. The modulo on epoch
  // time finds the same hour start because kBase is itself a whole number of hours after the
  // epoch.
  EXPECT_EQ(Utc().reverseHourUnit(209254), kT - kT % 3600000);
  // Five-minute unit 2511050 starts at 22:10:00, 200 seconds before the whole second of kT.
  EXPECT_EQ(Utc().reverseUnit(2511050, 300000), 1699999800000);
  EXPECT_EQ(Utc().reverseUnit(-1, 86400000), kBase - 86400000);
}

TEST(PeriodUnitTest, NowFollowsTheCorrectedClock) {
  FakeClock clock(kT);
  // With a factor of 1.0 the whole difference of one day becomes the correction, so the current
  // day number moves from 8718 to 8719.
  ASSERT_EQ(SetServerTime(kT + 86400000, 1.0), 86400000);
  EXPECT_EQ(GetDateUnitNow(), 8719);
  EXPECT_EQ(TimeStampNow(), "20231115 22:13:20.123");
  // The difference is taken against the uncorrected clock, so this gives 0 and not minus one day.
  // It also clears the correction, which would otherwise outlast this test.
  ASSERT_EQ(SetServerTime(kT, 1.0), 0);
  EXPECT_EQ(GetDateUnitNow(), 8718);
  EXPECT_EQ(TimeStampNow(), "20231114 22:13:20.123");
}

TEST(TimeOfDayTest, Table) {
  struct Case {
    int64_t t;
    int64_t millis, start;
    int hour, minute;
  };
  // The 80000123 ms of kT split into 22 hours, 13 minutes and 20123 ms. Before the base even the
  // day start is 0, not kBase, unlike the texts, which fall back to the first moment.
  const Case cases[] = {
      {kT, 80000123, 1699920000000, 22, 13},
      {kBase, 0, kBase, 0, 0},
      {kBase - 1, 0, 0, 0, 0},
      {k2100 + 3600000 * 5 + 60000 * 7, 3600000 * 5 + 60000 * 7, k2100, 5, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(Utc().getDateMillis(c.t), c.millis);
    EXPECT_EQ(Utc().getDateStartTime(c.t), c.start);
    EXPECT_EQ(Utc().getHour(c.t), c.hour);
    EXPECT_EQ(Utc().getMM(c.t), c.minute);
  }
}

TEST(DateParseTest, YmdTimeAndWeekday) {
  struct Case {
    const char* text;
    int64_t time;
    const char* weekday;
  };
  // Years outside the table are clamped: before 2000 to kBase, and from 2100 on to k2100, where
  // the expected weekday is that of 2099-12-31.
  const Case cases[] = {
      {"20240229", 1709164800000, "Thr"},
      {"20000101", kBase, "Sat"},
      {"20000106", 947116800000, "Thr"},
      {"20991231", kLastDay, "Thr"},
      {"19991231", kBase, "Sat"},
      {"21000101", k2100, "Thr"},
      {"25000101", k2100, "Thr"},
      {"21500101", k2100, "Thr"},
      {"", 0, ""},
      // A year that is not a number reads as 0, before the table.
      {"2o240101", kBase, "Sat"},
      // Only the first eight characters count.
      {"20240229-extra", 1709164800000, "Thr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetYmdTime(c.text), c.time);
    EXPECT_EQ(Utc().getWeekDay(c.text), c.weekday);
  }
}

TEST(DateParseTest, TextsOffTheCalendarDoNotFail) {
  // Only the bounds and the weekday length are checked, not which day a malformed text lands on.
  // The empty text does not belong in this list, since it gives 0 and an empty weekday.
  for (const char* text : {"2024", "2024021", "20241301", "20240001", "20240231", "20240200",
                           "2099123x", "20991299", "2024-1-1", "+2024+1+1", "-0010101", "x"}) {
    SCOPED_TRACE(text);
    int64_t t = GetYmdTime(text);
    EXPECT_GE(t, kBase);
    EXPECT_LE(t, k2100);
    EXPECT_EQ(Utc().getWeekDay(text).size(), 3u);
  }
}

TEST(DateParseTest, HhmmTo) {
  struct Case {
    const char* text;
    int64_t millis;
  };
  // "0930" is 9 * 3600000 + 30 * 60000 = 34200000. Unreadable hours count as 0, so "ab30" keeps
  // its 30 minutes, and one or two digits alone are read as hours.
  const Case cases[] = {
      {"0930", 34200000}, {"0000", 0},      {"2359", 86340000}, {"", 0},
      {"ab30", 1800000},  {"09", 32400000}, {"9", 32400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utc().hhmmTo(c.text), c.millis);
  }
}

TEST(DateShiftTest, Table) {
  enum Unit { kYear, kMonth, kDay };
  struct Case {
    Unit unit;
    int64_t t, delta, want;
  };
  // A shift that leaves the table gives kBase or kLastDay without the time of day: 291 months back
  // from March 2024 is December 1999, hence kBase. The start may lie past the table if the result
  // falls inside it, as with 2100-06-01 less one year, which keeps 07:08:09.010. A start before
  // kBase gives kBase even with a positive delta.
  const Case cases[] = {
      {kMonth, kMar15, -3, 1702634400000},   // 2023-12-15 10:00
      {kMonth, kMar15, -15, 1671098400000},  // 2022-12-15 10:00
      {kMonth, kMar15, 12, 1742032800000},   // 2025-03-15 10:00
      {kMonth, kMar15, 0, kMar15},
      {kMonth, kMar15, -(24 * 12 + 3), kBase},   // 1999-12
      {kMonth, kMar15, 12 * 76, kLastDay},       // 2100-03
      {kYear, 1709200800000, 4, 1835431200000},  // 2024-02-29 10:00 to 2028-02-29 10:00
      {kYear, kMar15, 1, 1742032800000},
      {kYear, kMar15, -25, kBase},
      {kYear, kMar15, 76, kLastDay},
      {kYear, 4115516889010, -1, 4083980889010},   // from 2100-06-01 07:08:09.010
      {kMonth, 4103658000000, -1, 4100979600000},  // from 2100-01-15 01:00
      {kDay, kMar15, 20, 1712224800000},           // 2024-04-04 10:00
      {kDay, kMar15, 0, kMar15},
      {kDay, kBase, -1, kBase},
      {kDay, 4102308000000, 1, kLastDay},  // the last day is given without its time
      {kDay, 4102308000000, 0, 4102308000000},
      {kDay, k2100 + 5, -1, kLastDay},
      {kDay, kMar15, INT64_MAX, kLastDay},
      {kDay, kMar15, INT64_MIN, kBase},
      {kYear, kMar15, INT64_MAX, kLastDay},
      {kMonth, kMar15, INT64_MIN, kBase},
      {kYear, kBase - 1, 1, kBase},
      {kMonth, kBase - 1, 1, kBase},
      {kDay, kBase - 1, 1, kBase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "unit " << c.unit << " t " << c.t << " delta " << c.delta);
    int64_t got = c.unit == kYear    ? Utc().getYear(c.t, c.delta)
                  : c.unit == kMonth ? Utc().getMonth(c.t, c.delta)
                                     : Utc().getDate(c.t, c.delta);
    EXPECT_EQ(got, c.want);
  }
}

// Every table day against the calendar library.
TEST(DayTableTest, MatchesTheCalendar) {
  namespace chr = std::chrono;
  static const char* const kNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thr", "Fri", "Sat"};
  const chr::sys_days first{chr::year{2000} / 1 / 1};
  // The bound is inclusive: 100 years of 365 days plus 25 leap days make 36525 entries, numbered 0
  // to 36524.
  for (int i = 0; i <= DateTimeHelper::LAST_DATE; ++i) {
    const Day& d = Utc().DayAt(i);
    chr::sys_days sd = first + chr::days{i};
    chr::year_month_day ymd{sd};
    char date[16];
    std::snprintf(date, sizeof date, "%d%02u%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    // A fatal check stops at the first wrong day, so one shifted entry does not report a failure
    // for each day after it.
    ASSERT_EQ(d.date, date) << i;
    ASSERT_EQ(d.yyyy, static_cast<int>(ymd.year())) << i;
    ASSERT_EQ(d.mm, static_cast<int>(static_cast<unsigned>(ymd.month()))) << i;
    ASSERT_EQ(d.dd, static_cast<int>(static_cast<unsigned>(ymd.day()))) << i;
    ASSERT_EQ(d.wday, kNames[chr::weekday{sd}.c_encoding()]) << i;
    // The index is widened before multiplying because 25 * 86400000 already exceeds a 32-bit int.
    ASSERT_EQ(d.time, kBase + int64_t{i} * 86400000) << i;
  }
  EXPECT_EQ(Utc().DayAt(DateTimeHelper::LAST_DATE).date, "20991231");
}

}  // namespace
}  // namespace korvex::baselib::util::dateutil
