#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Package-private pieces, exposed for the package's own tests.
namespace korvex::util::logutil {

// Day number of an epoch time in the clock's day table; times before the table count as day 0.
int64_t DayNumberOf(int64_t millis);
// "yyyymmdd" of a day number; none outside the table (2000-01-01 to 2099-12-31): such a day
// cannot name a file.
std::optional<std::string> DateText(int64_t day);
// Midnight of a "yyyymmdd" text by the day table; none when the text is not a calendar date,
// so that no file is taken for a dated one by mistake.
std::optional<int64_t> YmdTime(std::string_view date);
// "yyyy/mm/dd hh:mm:ss " in front of every line.
void AppendLinePrefix(std::string& out, const std::tm& tm);

}  // namespace korvex::util::logutil
