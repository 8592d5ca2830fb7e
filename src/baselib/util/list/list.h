#pragma once

#include <cstdint>

#include "baselib/util/list/AnyList.h"

namespace korvex::baselib::util::list {

// Type codes of the column kinds, written before each column by the tables that mix them.
inline constexpr uint8_t ANYLIST_INT = 1;
inline constexpr uint8_t ANYLIST_LONG = 2;
inline constexpr uint8_t ANYLIST_FLOAT = 3;
inline constexpr uint8_t ANYLIST_DOUBLE = 4;
inline constexpr uint8_t ANYLIST_STRING = 5;

// 8 below INT32_MAX, not INT32_MAX itself.
inline constexpr int64_t ANYLIST_MAX_SIZE = 2147483639;
inline constexpr int64_t ANYLIST_DEFAULT_CAPACITY = 10;

/// Tie-break of SortingAnyList: -1, 0 or 1. A text child compares its texts, any other child its
/// GetDouble values (so integers beyond 2^53 can compare equal, and NaN gives -1). `ord` clear
/// reverses the order. An absent child raises an error.
int CompareChild(const AnyList* child, bool ord, int64_t i1, int64_t i2);

}  // namespace korvex::baselib::util::list
