/*
 * Orders scalars, strings and optional spans, giving a negative, zero or positive result. The span
 * comparisons pass an element comparison to CompareArrays, which settles absent values first, then
 * the first differing element, then the lengths. The Equal functions test the matching comparison
 * for zero, so equality and order cannot drift apart. The code keeps no state.
 */
#include "baselib/util/compare/compare.h"

#include <algorithm>

namespace korvex::baselib::util::compare {
namespace {

// An absent span sorts before a present one, even an empty one. The first differing pair decides
// whatever the lengths: {9} against {1, 2} gives 1.
template <typename T, typename ElementCompare>
int64_t CompareArrays(const std::optional<std::span<const T>>& l,
                      const std::optional<std::span<const T>>& r, ElementCompare element) {
  if (!l && !r) return 0;
  if (!l) return -1;
  if (!r) return 1;
  const size_t n = std::min(l->size(), r->size());
  for (size_t i = 0; i < n; ++i) {
    const int c = element((*l)[i], (*r)[i]);
    if (c != 0) return c;
  }
  // The sizes are cast before subtracting, as unsigned 2 - 5 would wrap around. Here it gives -3,
  // so callers may rely on the sign but not on the size of the result.
  return static_cast<int64_t>(l->size()) - static_cast<int64_t>(r->size());
}

template <typename T>
int Ordered(const T& l, const T& r) {
  return l > r ? 1 : (l < r ? -1 : 0);
}

}  // namespace

// Compares instead of subtracting, since l - r can overflow for values far apart.
int CompareToInt(int64_t l, int64_t r) { return l == r ? 0 : (l > r ? 1 : -1); }
int CompareToLong(int64_t l, int64_t r) { return CompareToInt(l, r); }
int CompareToFloat(float l, float r) { return l == r ? 0 : (l > r ? 1 : -1); }
int CompareToDouble(double l, double r) { return l == r ? 0 : (l > r ? 1 : -1); }

int CompareToString(std::string_view l, std::string_view r) {
  const int c = l.compare(r);  // char_traits<char>::compare orders bytes as unsigned
  // compare may return other magnitudes, so the result is reduced to its sign. "ab" against "abc"
  // gives -1, as a prefix sorts first.
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

int64_t CompareToBytes(std::optional<std::span<const uint8_t>> l,
                       std::optional<std::span<const uint8_t>> r) {
  return CompareArrays(l, r, Ordered<uint8_t>);
}

int64_t CompareToInts(std::optional<std::span<const int32_t>> l,
                      std::optional<std::span<const int32_t>> r) {
  return CompareArrays(l, r, Ordered<int32_t>);
}

int64_t CompareToFloats(std::optional<std::span<const float>> l,
                        std::optional<std::span<const float>> r) {
  return CompareArrays(l, r, Ordered<float>);  // NaN is neither greater nor smaller: equal
}

int64_t CompareToLongs(std::optional<std::span<const int64_t>> l,
                       std::optional<std::span<const int64_t>> r) {
  return CompareArrays(l, r, Ordered<int64_t>);
}

int64_t CompareToStrings(std::optional<std::span<const std::string>> l,
                         std::optional<std::span<const std::string>> r) {
  // {"a", "b"} against {"a", "c"} gives -1 from the second pair.
  return CompareArrays(
      l, r, [](const std::string& a, const std::string& b) { return CompareToString(a, b); });
}

// Two absent spans are equal, but an absent and an empty one are not, as CompareArrays orders
// them.
bool EqualBytes(std::optional<std::span<const uint8_t>> l,
                std::optional<std::span<const uint8_t>> r) {
  return CompareToBytes(l, r) == 0;
}
bool EqualInts(std::optional<std::span<const int32_t>> l,
               std::optional<std::span<const int32_t>> r) {
  return CompareToInts(l, r) == 0;
}
// 0.0 and -0.0 count as equal, which a comparison of their bytes would not give.
bool EqualFloats(std::optional<std::span<const float>> l, std::optional<std::span<const float>> r) {
  return CompareToFloats(l, r) == 0;
}
bool EqualLongs(std::optional<std::span<const int64_t>> l,
                std::optional<std::span<const int64_t>> r) {
  return CompareToLongs(l, r) == 0;
}
bool EqualStrings(std::optional<std::span<const std::string>> l,
                  std::optional<std::span<const std::string>> r) {
  return CompareToStrings(l, r) == 0;
}

}  // namespace korvex::baselib::util::compare
