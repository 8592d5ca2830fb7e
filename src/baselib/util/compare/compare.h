#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Three-way comparisons (negative, 0, positive) of scalars, texts and arrays. An absent array
// (std::nullopt) sorts before every present one; an empty array is present.
namespace korvex::baselib::util::compare {

int CompareToInt(int64_t l, int64_t r);
int CompareToLong(int64_t l, int64_t r);
/// -1 whenever either side is NaN.
int CompareToFloat(float l, float r);
int CompareToDouble(double l, double r);
/// Byte order; a proper prefix sorts first. Result -1, 0 or 1.
int CompareToString(std::string_view l, std::string_view r);

// After the common prefix the result is the length difference, not clipped to -1 or 1.
int64_t CompareToBytes(std::optional<std::span<const uint8_t>> l,
                       std::optional<std::span<const uint8_t>> r);
int64_t CompareToInts(std::optional<std::span<const int32_t>> l,
                      std::optional<std::span<const int32_t>> r);
/// A pair of elements involving NaN counts as equal.
int64_t CompareToFloats(std::optional<std::span<const float>> l,
                        std::optional<std::span<const float>> r);
int64_t CompareToLongs(std::optional<std::span<const int64_t>> l,
                       std::optional<std::span<const int64_t>> r);
int64_t CompareToStrings(std::optional<std::span<const std::string>> l,
                         std::optional<std::span<const std::string>> r);

bool EqualBytes(std::optional<std::span<const uint8_t>> l,
                std::optional<std::span<const uint8_t>> r);
bool EqualInts(std::optional<std::span<const int32_t>> l,
               std::optional<std::span<const int32_t>> r);
bool EqualFloats(std::optional<std::span<const float>> l, std::optional<std::span<const float>> r);
bool EqualLongs(std::optional<std::span<const int64_t>> l,
                std::optional<std::span<const int64_t>> r);
bool EqualStrings(std::optional<std::span<const std::string>> l,
                  std::optional<std::span<const std::string>> r);

}  // namespace korvex::baselib::util::compare
