/*
 * Fills 16 bytes from getrandom, overwrites the six bits that mark version and variant, and writes
 * the bytes as hexadecimal text.
 */
#include "baselib/util/uuidutil/uuidutil.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace korvex::baselib::util::uuidutil {

std::string Generate() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      // A signal can interrupt the call, which is then tried again; another error gives up.
      if (errno == EINTR) continue;
      return "";
    }
    // getrandom may return fewer bytes than asked, so the loop goes on behind them.
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace korvex::baselib::util::uuidutil
