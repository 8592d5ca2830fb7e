/*
 * Checks the day table conversions and the line prefix against fixed values, chosen mostly at the
 * edges: before the table, either side of a midnight, the last day and the one after. The
 * table-driven tests trace their input, so a failure names its case.
 */
#include "util/logutil/internal.h"

#include <gtest/gtest.h>

namespace korvex::util::logutil {
namespace {

TEST(DayTableTest, DayNumbersAndDateTexts) {
  struct Case {
    int64_t millis;
    int64_t day;
    const char* date;  // nullptr: outside the table
  };
  // For the third case, 1756807872000 - 946684800000 = 810123072000, which is 9376 whole days and
  // 10:11:12 left over.
  const Case cases[] = {
      {0, 0, "20000101"},  // before the table
      {946684800000, 0, "20000101"},
      {1756807872000, 9376, "20250902"},         // 2025-09-02 10:11:12 UTC
      {1756857601000 - 2000, 9376, "20250902"},  // 23:59:59 UTC the same day
      {1756857601000, 9377, "20250903"},         // 00:00:01 UTC the next day
      {1709164800000, 8825, "20240229"},
      {4102444800000 - 1, 36524, "20991231"},
      {4102444800000, 36525, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(DayNumberOf(c.millis), c.day);
    // Takes the expected day, not the computed one, so an error in DayNumberOf does not also show
    // up here.
    auto text = DateText(c.day);
    if (c.date == nullptr) {
      EXPECT_FALSE(text.has_value());
    } else {
      EXPECT_EQ(text.value_or("none"), c.date);
    }
  }
}

TEST(DayTableTest, MidnightOfDateText) {
  struct Case {
    const char* date;
    std::optional<int64_t> want;
  };
  // Valid dates outside the table are clamped, not refused: 19991231 gives the first midnight,
  // 21000101 and 25000101 the one that ends the table.
  const Case cases[] = {
      {"20240229", 1709164800000}, {"20000101", 946684800000},  {"19991231", 946684800000},
      {"21000101", 4102444800000}, {"25000101", 4102444800000}, {"20250230", std::nullopt},
      {"2025ab01", std::nullopt},  {"2025090", std::nullopt},   {"202509021", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(YmdTime(c.date), c.want);
  }
}

TEST(DayTableTest, LinePrefix) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 8 stand for September 2025.
  tm.tm_year = 125;
  tm.tm_mon = 8;
  tm.tm_mday = 2;
  tm.tm_hour = 10;
  tm.tm_min = 11;
  tm.tm_sec = 12;
  std::string s;
  AppendLinePrefix(s, tm);
  EXPECT_EQ(s, "2025/09/02 10:11:12 ");
  tm.tm_year = 100;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 5;
  // The prefix is appended, so the first one has to go before the second comparison.
  s.clear();
  AppendLinePrefix(s, tm);
  EXPECT_EQ(s, "2000/01/01 00:00:05 ");
}

}  // namespace
}  // namespace korvex::util::logutil
