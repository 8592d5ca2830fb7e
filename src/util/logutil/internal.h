#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Package-private pieces, exposed for the package's own tests.
namespace korvex::util::logutil {

// The day table: days of 86400000 ms from midnight UTC of 1 January 2000 to 31 December 2099.
inline constexpr int64_t kBaseTime = 946684800000;
inline constexpr int64_t kLastDay = 36524;
inline constexpr int64_t kMillisPerDay = 86400000;

// Day number of an epoch time; times before the table count as day 0.
int64_t DayNumberOf(int64_t millis);
// "yyyymmdd" of a day number; none outside the table.
std::optional<std::string> DateText(int64_t day);
// Midnight of a "yyyymmdd" text: years before 2000 give the table's start, years after 2099
// the end of the table; none when the text is not a calendar date.
std::optional<int64_t> YmdTime(std::string_view date);
// "yyyymmdd hh:mm:ss.mmm" in UTC; "20000101 00:00:00" before the table.
std::string TimeStamp(int64_t millis);
// "yyyy/mm/dd hh:mm:ss " in front of every line.
void AppendLinePrefix(std::string& out, const std::tm& tm);

}  // namespace korvex::util::logutil
