/*
 * Splits a host from its port text and undoes percent-encoding. Unescape wraps UnescapeInto, which
 * copies a text with nothing to decode and otherwise builds the result byte by byte.
 */
#include "baselib/util/urlutil/urlutil.h"

#include <algorithm>

namespace korvex::baselib::util::urlutil {

namespace {

// Gives -1 for a character that is no hexadecimal digit, which the decoder takes as a malformed
// escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HostPortSplit ParsePort(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), "", false};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)), true};
}

std::optional<std::string> Unescape(std::string_view text, bool plus_as_space) {
  std::string out;
  if (!UnescapeInto(text, plus_as_space, out)) return std::nullopt;
  return out;
}

bool UnescapeInto(std::string_view text, bool plus_as_space, std::string& out) {
  // Most paths and queries hold nothing to decode: one search, one copy.
  // (find_first_of would search its set once for every character.)
  const bool plain = plus_as_space ? std::none_of(text.begin(), text.end(),
                                                  [](char c) { return c == '%' || c == '+'; })
                                   : text.find('%') == std::string_view::npos;
  if (plain) {
    out.assign(text);
    return true;
  }
  // The text must not be a view of out, which is overwritten while the text is still being read.
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: in "/a%4" the "%" is at 2 and the size is 4, so 4 >= 4 fails.
      if (i + 2 >= text.size()) return false;
      int hi = HexDigit(text[i + 1]);
      int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 << 4 | 15 = 47, a "/". The new byte is not scanned again, so "%2541" ends as
      // "%41".
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace korvex::baselib::util::urlutil
