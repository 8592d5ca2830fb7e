#pragma once

#include <cstdint>

namespace korvex::baselib::lang::pack::open {

// A sample's label count travels in one byte.
inline constexpr int64_t MAX_LABELS = 255;
// A records block's count is a signed int16.
inline constexpr int64_t MAX_RECORDS = 32767;

}  // namespace korvex::baselib::lang::pack::open
