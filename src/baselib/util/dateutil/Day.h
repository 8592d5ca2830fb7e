#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace korvex::baselib::util::dateutil {

/// A text of exactly N characters kept inline, so a table of them is one block without a
/// string header per entry.
template <size_t N>
struct FixedText {
  char text[N] = {};

  std::string_view view() const { return {text, N}; }
  operator std::string_view() const { return view(); }  // NOLINT: reads as the text it is
  friend bool operator==(const FixedText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const FixedText& t) { return os << t.view(); }
};

/// One calendar day of the date table: 24 bytes, for 36525 days.
struct Day {
  // Epoch milliseconds at which the day starts.
  int64_t time = 0;
  // Year, then month and day with two digits each: 20240229.
  FixedText<8> date;
  // Three-letter weekday name; Thursday is "Thr".
  FixedText<3> wday;
  int8_t mm = 0;
  int8_t dd = 0;
  int16_t yyyy = 0;
};
static_assert(sizeof(Day) == 24);

}  // namespace korvex::baselib::util::dateutil
