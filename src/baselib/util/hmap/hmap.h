#pragma once

#include <cstdint>

namespace korvex::baselib::util::hmap {

using PUT_MODE = int32_t;

// Bucket count of the default constructors; 101 x 0.75 gives the threshold 75.
inline constexpr int64_t DEFAULT_CAPACITY = 101;
inline constexpr float DEFAULT_LOAD_FACTOR = 0.75f;

// A new key goes first; a present key moves to the front.
inline constexpr PUT_MODE PUT_FORCE_FIRST = 1;
// A new key goes last; a present key moves to the end.
inline constexpr PUT_MODE PUT_FORCE_LAST = 2;
// A new key goes first; a present key stays where it is.
inline constexpr PUT_MODE PUT_FIRST = 3;
// A new key goes last; a present key stays where it is.
inline constexpr PUT_MODE PUT_LAST = 4;

inline constexpr int64_t ELEMENT_TYPE_KEYS = 1;
inline constexpr int64_t ELEMENT_TYPE_VALUES = 2;
inline constexpr int64_t ELEMENT_TYPE_ENTRIES = 3;

}  // namespace korvex::baselib::util::hmap
