#pragma once

#include <cstdint>

namespace korvex::baselib::util::pathutil {

inline constexpr int64_t PATHTREE_TYPE_PATHS = 1;
inline constexpr int64_t PATHTREE_TYPE_VALUES = 2;
inline constexpr int64_t PATHTREE_TYPE_ENTRIES = 3;

}  // namespace korvex::baselib::util::pathutil
