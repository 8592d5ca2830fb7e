/*
 * Splits, trims, cuts, searches and parses text held as UTF-8 bytes. Code that looks at characters
 * walks the text with DecodeRune, steps on by the width it returns, and writes code points back
 * with AppendUtf8. Searches that ignore case run on the folded form of both texts and turn a hit
 * into byte offsets, so what they return is cut from the original with its case kept. Parsers
 * report bad input through their result and do not throw. The one piece of shared state is the
 * case-mapping locale, made on first use.
 */
#include "baselib/util/stringutil/stringutil.h"

#include <locale.h>
#include <wctype.h>

#include <bit>
#include <charconv>

namespace korvex::baselib::util::stringutil {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t cp;
  size_t width;
};

// Strict UTF-8: overlong forms, surrogates and values above U+10FFFF are one invalid byte each.
Rune DecodeRune(std::string_view s, size_t i) {
  // Reads without a bounds check: i must be below s.size(), and later bytes are read only after
  // cont has compared k with left.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  const uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  const auto cont = [&](size_t k, uint8_t lo, uint8_t hi) {
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1, 0x80, 0xBF)) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte alone decides these cases: after E0 a value below A0 would be overlong,
    // after ED one above 9F would be a surrogate. E2 82 AC passes and gives 2 << 12 | 2 << 6 |
    // 0x2C, which is U+20AC.
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
      return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
      return {static_cast<char32_t>((b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                    (b(3) & 0x3F)),
              4};
    }
  }
  // A width of 1 marks the error: U+FFFD really present in the text is three bytes wide. Stepping
  // by one byte lets decoding pick up again at the next valid character.
  return {kRuneError, 1};
}

// Unicode case mapping from the C.UTF-8 locale, independent of the process locale; plain ASCII
// mapping where that locale is missing.
locale_t CaseLocale() {
  // A function-local static is initialised once even when threads race here. A failed newlocale
  // stays null for the life of the process, which the callers test for.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t ToLowerRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  const locale_t loc = CaseLocale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

// Maps one code point to one code point, so a letter whose capital form needs two, such as U+00DF,
// stays as it is.
char32_t ToUpperRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - ('a' - 'A') : cp;
  const locale_t loc = CaseLocale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp;
}

// The code points of s, lower-cased, each with the byte offset where it begins in s, plus a final
// entry at s.size(). Searching in this form maps a match straight back to byte positions of s,
// even where lower-casing changes the byte length.
struct Folded {
  std::u32string cps;
  std::vector<size_t> offsets;
};

Folded Fold(std::string_view s) {
  Folded f;
  f.cps.reserve(s.size());
  f.offsets.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    f.cps.push_back(ToLowerRune(r.cp));
    f.offsets.push_back(i);
    i += r.width;
  }
  f.offsets.push_back(s.size());
  return f;
}

std::u32string FoldPattern(std::string_view s) { return Fold(s).cps; }

// Byte range [begin, end) in the original text of the first case-insensitive match of pattern at
// or after code point `from_cp`.
struct Match {
  bool found;
  size_t begin;
  size_t end;
  // Counted in code points, unlike begin and end: it is the from_cp to pass when searching on
  // after this match.
  size_t end_cp;
};

Match FindFolded(const Folded& text, const std::u32string& pattern, size_t from_cp) {
  const size_t pos = std::u32string_view(text.cps).find(pattern, from_cp);
  if (pos == std::u32string_view::npos) return {false, 0, 0, 0};
  // A match that ends with the text reads the extra last entry of offsets. An empty pattern
  // matches at from_cp with begin equal to end.
  return {true, text.offsets[pos], text.offsets[pos + pattern.size()], pos + pattern.size()};
}

std::string ToUpperText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.cp == kRuneError && r.width == 1) {
      out.push_back(s[i]);  // invalid bytes compare as they are
    } else {
      AppendUtf8(out, ToUpperRune(r.cp));
    }
    i += r.width;
  }
  return out;
}

}  // namespace

// Each code point of delim is a delimiter by itself, and empty tokens are dropped: "a,,b" cut at
// "," gives "a" and "b". An empty src gives one empty string, while a src of delimiters only gives
// an empty list.
std::vector<std::string> Tokenizer(std::string_view src, std::string_view delim) {
  if (src.empty() || delim.empty()) return {std::string(src)};
  std::u32string delims;
  for (size_t i = 0; i < delim.size();) {
    const Rune r = DecodeRune(delim, i);
    delims.push_back(r.cp);
    i += r.width;
  }
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < src.size();) {
    const Rune r = DecodeRune(src, i);
    if (delims.find(r.cp) != std::u32string::npos) {
      if (i > start) out.emplace_back(src.substr(start, i - start));
      start = i + r.width;
    }
    i += r.width;
  }
  if (src.size() > start) out.emplace_back(src.substr(start));
  return out;
}

// Takes sep as a whole and keeps empty fields: "a,,b" gives "a", "" and "b". An empty s gives one
// empty field, or none when sep is empty too.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      const size_t w = DecodeRune(s, i).width;
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size()) {
    out.emplace_back(s.substr(start, pos - start));
  }
  out.emplace_back(s.substr(start));
  return out;
}

// sz bounds the byte offset where a character may begin, not the length of the result: a two-byte
// character at offset 0 is kept whole with sz 1. An invalid byte comes out as the three bytes of
// U+FFFD.
std::string TruncateRune(std::string_view str, int64_t sz) {
  std::string out;
  for (size_t i = 0; i < str.size() && static_cast<int64_t>(i) < sz;) {
    const Rune r = DecodeRune(str, i);
    AppendUtf8(out, r.cp);
    i += r.width;
  }
  return out;
}

std::string Truncate(std::string_view str, int64_t length) {
  // Must come before the cast below, which would turn -1 into the largest unsigned value and let
  // the whole text through.
  if (length < 0) return {};
  if (str.size() > static_cast<uint64_t>(length)) return std::string(str.substr(0, length));
  return std::string(str);
}

std::string_view CutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // s[max] is the first byte left out. When it continues a character, walk back (a character
  // holds at most four bytes) to the byte that begins it, and cut before that one.
  size_t lead = max;
  while (lead > 0 && max - lead < 3 && (byte(lead) & 0xC0) == 0x80) --lead;
  // The leading one bits of a lead byte give its character's length. For 61 E2 82 AC with max 2,
  // lead stops at 1 and 1 + 3 > 2, so only the first byte is kept. A character that ends by max is
  // not cut away.
  if (lead < max && byte(lead) >= 0xC0 &&
      lead + static_cast<size_t>(std::countl_one(byte(lead))) > max) {
    return s.substr(0, lead);
  }
  return s.substr(0, max);
}

// Returns the trimmed text between from and the first to after it, both found without regard to
// case. Without a from in s the result is empty; with to empty or not found it runs to the end of
// s.
std::string Substring(std::string_view s, std::string_view from, std::string_view to) {
  const Folded text = Fold(s);
  const Match m = FindFolded(text, FoldPattern(from), 0);
  if (!m.found) return {};
  const size_t start = m.end;
  size_t end = s.size();
  if (!to.empty()) {
    const Match t = FindFolded(text, FoldPattern(to), m.end_cp);
    if (t.found) end = t.begin;
  }
  return std::string(TrimSpace(s.substr(start, end - start)));
}

std::pair<std::string, std::string> ToPair(std::string_view s, std::string_view sep) {
  // The folded text may be a temporary, since a Match holds offsets only. Just the first sep
  // splits: "k=v=w" at "=" gives "k" and "v=w". Without a match both halves are empty.
  const Match m = FindFolded(Fold(s), FoldPattern(sep), 0);
  if (!m.found) return {};
  return {std::string(TrimSpace(s.substr(0, m.begin))), std::string(TrimSpace(s.substr(m.end)))};
}

std::string CutLastString(std::string_view className, std::string_view delim) {
  // rfind would find an empty delim at the very end and leave nothing of the text.
  if (delim.empty()) return std::string(className);
  const size_t pos = className.rfind(delim);
  if (pos == std::string_view::npos) return std::string(className);
  return std::string(className.substr(pos + delim.size()));
}

std::string TrimEmpty(std::string_view s) { return std::string(TrimSpace(s)); }

// Works on bytes, so a multi-byte character in cutset counts as its separate bytes. The result is
// a view into s and lives no longer than the text behind it.
std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

std::string_view TrimSpace(std::string_view s) {
  // Called for every line a log watcher reads: a byte compare at each end, not a search of the
  // cutset for every byte.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // The range from tab to carriage return also takes in newline, vertical tab and form feed.
  // Spaces outside ASCII stay. With nothing but spaces, b reaches e and the view is empty.
  size_t b = 0;
  size_t e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Expects a valid code point and does not check it. The top bits go into the lead byte, then six
// bits into each further byte: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool InArray(std::string_view str, std::span<const std::string> list) {
  if (list.empty()) return false;
  // Both sides are trimmed and upper-cased, so case and outer spaces do not count; this side is
  // done once, before the loop.
  const std::string want = ToUpperText(TrimSpace(str));
  for (const auto& item : list) {
    if (ToUpperText(TrimSpace(item)) == want) return true;
  }
  return false;
}

std::string EscapeSpace(std::string_view a) {
  // linuxPattern, a backslash and three decimal digits, matched left to right without overlap.
  std::vector<std::string_view> matches;
  const auto digit = [&](size_t i) { return a[i] >= '0' && a[i] <= '9'; };
  // The bound keeps digit(i + 3) inside a, as digit itself does not check.
  for (size_t i = 0; i + 4 <= a.size();) {
    if (a[i] == '\\' && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      matches.push_back(a.substr(i, 4));
      i += 4;
    } else {
      ++i;
    }
  }
  if (matches.empty()) return std::string(a);
  std::string text(a);
  // The matches are views into a, not into text, so they stay valid while text is replaced. Each
  // turn replaces every occurrence: for "\040\040" the first turn writes both spaces and the
  // second finds nothing.
  for (const std::string_view m : matches) {
    char32_t code = 0;
    bool octal = true;
    for (size_t i = 1; i < m.size(); ++i) {
      // Only 8 and 9 get here, as the scan let through nothing but digits; such a sequence stays
      // in the text. "\040" gives 4 * 8 + 0 = 32, a space.
      if (m[i] > '7') {
        octal = false;
        break;
      }
      code = code * 8 + static_cast<char32_t>(m[i] - '0');
    }
    if (!octal) continue;
    std::string ch;
    AppendUtf8(ch, code);
    std::string next;
    next.reserve(text.size());
    size_t start = 0;
    for (size_t pos; (pos = text.find(m, start)) != std::string::npos; start = pos + m.size()) {
      next.append(text, start, pos - start).append(ch);
    }
    next.append(text, start);
    text = std::move(next);
  }
  return text;
}

std::string ArrayInt16ToString(std::span<const int16_t> a, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(std::to_string(a[i]));
  }
  return out;
}

// Only these exact spellings count: "tRUE" or " true" gives nullopt, which a caller can tell from
// false.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Checks form, not range: a text of digits too large for 64 bits passes here, yet ParseInt64
// returns 0 for it. A sign alone fails.
bool IsDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int32_t ParseInt32(std::string_view str) {
  const int64_t v = ParseInt64(str);
  // Out of range gives 0, not the nearest limit: "3000000000" returns 0.
  if (v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

int64_t ParseInt64(std::string_view str) {
  bool negative = false;
  if (!str.empty() && (str[0] == '+' || str[0] == '-')) {
    negative = str[0] == '-';
    str.remove_prefix(1);
  }
  if (str.empty() || str[0] < '0' || str[0] > '9') return 0;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(str.data(), str.data() + str.size(), magnitude);
  // from_chars stops at the first non-digit without an error, so the end is compared too: "12x"
  // gives 0, the same result as "0".
  if (ec != std::errc() || end != str.data() + str.size()) return 0;
  if (negative) {
    // A negative number may reach 2^63, one more than a positive one, so INT64_MIN parses.
    // Negating while unsigned avoids signed overflow.
    if (magnitude > uint64_t{1} << 63) return 0;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(magnitude);
}

std::string ParseStringZeroToEmpty(int64_t v) { return v == 0 ? std::string() : std::to_string(v); }

int64_t HashCode(std::string_view s) {
  uint64_t h = 0;
  // Unsigned arithmetic wraps on overflow, where signed would be undefined, and the cast gives
  // bytes above 127 one value whether or not char is signed. "ab" gives 31 * 97 + 98 = 3105; long
  // texts can give a negative result.
  for (const char c : s) h = 31 * h + static_cast<uint8_t>(c);
  return static_cast<int64_t>(h);
}

}  // namespace korvex::baselib::util::stringutil
