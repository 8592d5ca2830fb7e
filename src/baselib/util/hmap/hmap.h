#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "error/Error.h"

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

template <class T>
inline constexpr bool kIsSharedPtr = false;
template <class T>
inline constexpr bool kIsSharedPtr<std::shared_ptr<T>> = true;

// Integers add in two's complement and wrap around; floats add in 32-bit arithmetic.
template <class V>
V WrappingSum(V a, V b) {
  if constexpr (std::is_integral_v<V>) {
    using U = std::make_unsigned_t<V>;
    return static_cast<V>(static_cast<U>(a) + static_cast<U>(b));
  } else {
    return a + b;
  }
}

/// The argument check of the constructors that reject their arguments: raises "Capacity Error: %d"
/// for a negative capacity (tested first), "Load Count Error: %f" for a load factor that is not
/// above 0. A capacity of 0 becomes 1.
inline int64_t CheckedCapacity(int64_t capacity, float load_factor) {
  if (capacity < 0) throw korvex::Error("Capacity Error: " + std::to_string(capacity));
  if (!(load_factor > 0)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Load Count Error: %f", static_cast<double>(load_factor));
    throw korvex::Error(buf);
  }
  return capacity == 0 ? 1 : capacity;
}

}  // namespace korvex::baselib::util::hmap
