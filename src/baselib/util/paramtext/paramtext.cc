#include "baselib/util/paramtext/paramtext.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

namespace korvex::baselib::util::paramtext {

namespace {

struct CodePoint {
  uint32_t lower;  // lower-cased code point; invalid bytes get a value no character has
  size_t offset;   // byte offset in the original text
};

locale_t Utf8Locale() {
  // Never freed: used from any thread until the process ends.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

uint32_t Lower(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(nullptr) || cp > 0x10FFFF) return cp;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

// Decodes UTF-8; a byte that does not start a valid sequence is one code point of its own.
std::vector<CodePoint> Decode(std::string_view s) {
  std::vector<CodePoint> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if (b >= 0xC2 && b < 0xE0) {
      cp = b & 0x1F, len = 2;
    } else if (b >= 0xE0 && b < 0xF0) {
      cp = b & 0x0F, len = 3;
    } else if (b >= 0xF0 && b < 0xF5) {
      cp = b & 0x07, len = 4;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (c & 0x3F);
    }
    // Overlong three- and four-byte forms, surrogates and values past U+10FFFF.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      out.push_back({0x80000000u | b, i});
      ++i;
      continue;
    }
    out.push_back({Lower(cp), i});
    i += len;
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::pair<std::string, std::string> ToPair(std::string_view s, std::string_view sep) {
  if (sep.empty()) return {"", std::string(TrimSpace(s))};
  std::vector<CodePoint> text = Decode(s);
  std::vector<CodePoint> pat = Decode(sep);
  for (size_t i = 0; i + pat.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < pat.size() && text[i + k].lower == pat[k].lower) ++k;
    if (k < pat.size()) continue;
    size_t begin = text[i].offset;
    size_t end = i + pat.size() < text.size() ? text[i + pat.size()].offset : s.size();
    return {std::string(TrimSpace(s.substr(0, begin))), std::string(TrimSpace(s.substr(end)))};
  }
  return {"", ""};
}

}  // namespace korvex::baselib::util::paramtext
