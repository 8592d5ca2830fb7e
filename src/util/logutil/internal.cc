#include "util/logutil/internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace korvex::util::logutil {

namespace {

namespace chr = std::chrono;

constexpr chr::sys_days kBaseDay = chr::year(2000) / chr::January / 1;

void AppendTwo(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendDate(std::string& out, int64_t day) {
  const chr::year_month_day ymd(kBaseDay + chr::days(day));
  const int y = static_cast<int>(ymd.year());
  AppendTwo(out, static_cast<unsigned>(y / 100));
  AppendTwo(out, static_cast<unsigned>(y % 100));
  AppendTwo(out, static_cast<unsigned>(ymd.month()));
  AppendTwo(out, static_cast<unsigned>(ymd.day()));
}

}  // namespace

int64_t DayNumberOf(int64_t millis) {
  return millis < kBaseTime ? 0 : (millis - kBaseTime) / kMillisPerDay;
}

std::optional<std::string> DateText(int64_t day) {
  if (day < 0 || day > kLastDay) return std::nullopt;
  std::string s;
  AppendDate(s, day);
  return s;
}

std::optional<int64_t> YmdTime(std::string_view date) {
  if (date.size() != 8) return std::nullopt;
  int v[8];
  for (size_t i = 0; i < 8; ++i) {
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
    v[i] = date[i] - '0';
  }
  const int y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
  const chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(v[4] * 10 + v[5])),
                                chr::day(static_cast<unsigned>(v[6] * 10 + v[7]))};
  if (!ymd.ok()) return std::nullopt;
  if (y < 2000) return kBaseTime;
  if (y >= 2100) return kBaseTime + (kLastDay + 1) * kMillisPerDay;
  return kBaseTime + (chr::sys_days(ymd) - kBaseDay).count() * kMillisPerDay;
}

std::string TimeStamp(int64_t millis) {
  if (millis < kBaseTime) return "20000101 00:00:00";
  const int64_t d = millis - kBaseTime;
  const int64_t r = d % kMillisPerDay;
  std::string s;
  AppendDate(s, d / kMillisPerDay);
  s += ' ';
  AppendTwo(s, static_cast<unsigned>(r / 3600000));
  s += ':';
  AppendTwo(s, static_cast<unsigned>(r % 3600000 / 60000));
  s += ':';
  AppendTwo(s, static_cast<unsigned>(r % 60000 / 1000));
  s += '.';
  s += static_cast<char>('0' + r % 1000 / 100);
  AppendTwo(s, static_cast<unsigned>(r % 100));
  return s;
}

void AppendLinePrefix(std::string& out, const std::tm& tm) {
  char buf[32];
  int n = std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
}

}  // namespace korvex::util::logutil
