/*
 * Converts between bytes and hex text for tests. Hex pairs digits as it scans and throws on bad
 * input, while ToHex writes a form that Hex can read back.
 */
#include "test/support/Hex.h"

#include <stdexcept>

namespace korvex::test::support {

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  // The first digit of a pair waits here, -1 meaning none. Separators leave it alone, so "0 a" is
  // still the one byte 0x0A.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '|') continue;
    int n = Nibble(c);
    if (n < 0) throw std::invalid_argument("bad hex character: " + std::string(1, c));
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | n));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string ToHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Two digits and a blank per byte, one character more than needed.
  out.reserve(size * 3);
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

}  // namespace korvex::test::support
