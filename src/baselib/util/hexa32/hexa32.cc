/*
 * Converts 64-bit numbers to prefixed base-32 text and back, the first character deciding whether
 * ToLong32 reads base-32 digits or a decimal.
 */
#include "baselib/util/hexa32/hexa32.h"

#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::util::hexa32 {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
// INT64_MIN has the magnitude 2^63, one more than ReadBase32 accepts, so ToLong32 compares with
// this text first.
constexpr std::string_view kMinText = "z8000000000000";

std::string Base32(uint64_t magnitude) {
  // Thirteen digits of five bits cover 64 bits, so the buffer cannot run out.
  char buf[16];
  size_t pos = sizeof(buf);
  do {
    buf[--pos] = kDigits[magnitude & 31];
    magnitude >>= 5;
  } while (magnitude != 0);
  return std::string(buf + pos, sizeof(buf) - pos);
}

// Digits beyond v (up to z) are accepted as they stand; any result above INT64_MAX gives 0.
int64_t ReadBase32(std::string_view s) {
  uint64_t value = 0;
  for (const char c : s) {
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    }
    // Tested before multiplying, so the new value never passes INT64_MAX.
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 32) return 0;
    value = value * 32 + digit;
  }
  return static_cast<int64_t>(value);
}

}  // namespace

std::string ToString32(int64_t num) {
  if (num >= 0 && num <= 9) return std::string(1, static_cast<char>('0' + num));
  if (num > 0) return PLUS + Base32(static_cast<uint64_t>(num));
  // Negated as unsigned, because negating INT64_MIN as signed would overflow.
  return MINUS + Base32(0 - static_cast<uint64_t>(num));
}

int64_t ToLong32(std::string_view str) {
  if (str.empty()) return 0;
  if (str[0] == PLUS) return ReadBase32(str.substr(1));
  if (str[0] == MINUS) {
    if (str == kMinText) return INT64_MIN;
    return -ReadBase32(str.substr(1));
  }
  return stringutil::ParseInt64(str);
}

}  // namespace korvex::baselib::util::hexa32
