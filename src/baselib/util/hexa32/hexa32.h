#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Compact base-32 text form of 64-bit identifiers: 0..9 as the digit itself, larger numbers as "x"
// and base-32 digits, negative numbers as "z" and the digits of the magnitude.
namespace korvex::baselib::util::hexa32 {

inline constexpr char PLUS = 120;   // 'x'
inline constexpr char MINUS = 122;  // 'z'

std::string ToString32(int64_t num);
/// The inverse of ToString32; other texts are read as signed decimals (0 when they do not parse).
int64_t ToLong32(std::string_view str);

}  // namespace korvex::baselib::util::hexa32
