/*
 * Holds the parts of the typed lists that can be compiled once for the element kinds: text
 * parsing, number formatting, capacity arithmetic and the errors for bad positions and counts.
 * Parsing first checks the whole text against a fixed syntax and only then converts it, so a valid
 * prefix followed by other characters is refused. Refused text leaves through ThrowParse, where
 * the caller's `kind` completes the message. The C locale handle is the only state kept between
 * calls.
 */
#include "baselib/util/list/TypedList.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cstdio>

#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"

namespace korvex::baselib::util::list::detail {
namespace {

// Largest count the 3-byte size field carries and reads back as written.
constexpr int64_t kMaxWriteCount = 0x7FFFFF;

// `kind` brings its own closing parenthesis: the text x1 with kToInt gives " Parse error
// string(x1) to int".
[[noreturn]] void ThrowParse(std::string_view s, std::string_view kind) {
  std::string text = " Parse error string(";
  text.append(s).append(kind);
  throw Error(text);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Folds only the letters A to Z of `s`, so `lower` must already be in lower case.
bool EqualsNoCase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Digits from i on; returns how many.
size_t SkipDigits(std::string_view s, size_t& i, bool hex) {
  const size_t from = i;
  while (i < s.size() && (hex ? IsHexDigit(s[i]) : IsDigit(s[i]))) ++i;
  return i - from;
}

// A sign, then a decimal literal (digits with an optional point, optional exponent), a
// hexadecimal literal with its required binary exponent, inf or infinity; or nan without a sign.
// Nothing before or after. Sets `word` for inf, infinity and nan.
bool IsFloatSyntax(std::string_view s, bool& word) {
  word = false;
  size_t i = 0;
  const bool signed_ = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (signed_) ++i;
  const std::string_view rest = s.substr(i);
  // `word` lets ParseFloating tell an infinity asked for by name from one produced by overflow.
  if (EqualsNoCase(rest, "inf") || EqualsNoCase(rest, "infinity")) return word = true;
  if (EqualsNoCase(rest, "nan")) return word = !signed_;
  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) i += 2;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while a lone "."
  // is refused.
  size_t mantissa = SkipDigits(s, i, hex);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += SkipDigits(s, i, hex);
  }
  if (mantissa == 0) return false;
  // In hexadecimal text e is a digit, so p marks the exponent there; the exponent's own digits are
  // decimal in both forms.
  const char exp_lower = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == exp_lower || s[i] == exp_lower - ('a' - 'A'))) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (SkipDigits(s, i, false) == 0) return false;
  } else if (hex) {
    return false;
  }
  return i == s.size();
}

// The plain strtof and strtod take the decimal point from the process locale; this handle fixes it
// to a dot. It is created on first use and kept for the life of the process.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

template <typename F>
F ParseFloating(std::string_view s, std::string_view kind) {
  bool word = false;
  if (!IsFloatSyntax(s, word)) ThrowParse(s, kind);
  // The strto functions need a terminating NUL, which a string_view does not guarantee.
  const std::string text(s);
  F v;
  // Converting straight to the target width avoids rounding twice, first to double and then to
  // float.
  if constexpr (sizeof(F) == 4) {
    v = strtof_l(text.c_str(), nullptr, CLocale());
  } else {
    v = strtod_l(text.c_str(), nullptr, CLocale());
  }
  // A literal beyond the width's range overflows to an infinity; underflow to 0 is accepted.
  if (std::isinf(v) && !word) ThrowParse(s, kind);
  return v;
}

// The scientific form is made first because its exponent decides the layout. 123456 has exponent 5
// and is printed as "123456"; 1234567 has exponent 6 and stays "1.234567e+06"; 0.0001 has exponent
// -4 and is still printed in fixed form.
template <typename F>
std::string Shortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  const auto sci_end = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific).ptr;
  const std::string_view text(sci, static_cast<size_t>(sci_end - sci));
  int exp = 0;
  const size_t e = text.find('e');
  // from_chars does not accept a leading plus, so it is stepped over; a minus is left in place to
  // be parsed.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(text);
  char fixed[64];
  const auto fixed_end =
      std::to_chars(fixed, fixed + sizeof(fixed), v, std::chars_format::fixed).ptr;
  return std::string(fixed, static_cast<size_t>(fixed_end - fixed));
}

std::string IndexText(std::string_view head, int64_t pos, int64_t size) {
  return std::string(head) + std::to_string(pos) + " , Size:  " + std::to_string(size) + "\n";
}

}  // namespace

// Growing by half keeps repeated appends cheap: capacity 10 with 11 needed becomes 15. From 0 or 1
// the half adds nothing, so `needed` takes over. The limit is tested on the resulting capacity.
int64_t NextCapacity(int64_t capacity, int64_t needed) {
  if (capacity >= needed) return capacity;
  int64_t next = capacity + capacity / 2;
  if (needed > next) next = needed;
  if (next > ANYLIST_MAX_SIZE) throw Error("too big size");
  return next;
}

// TypedList calls this before sizing its table, since a negative value cast to size_t would turn
// into a huge length.
int64_t CheckedCapacity(int64_t capacity) {
  if (capacity < 0) throw Error("negative capacity: " + std::to_string(capacity));
  if (capacity > ANYLIST_MAX_SIZE) throw Error("too big size");
  return capacity;
}

// The pieces joined by single blanks: "Index out of bounds ", "Index: ", pos, ", Size: ", size.
void ThrowGetIndex(int64_t pos, int64_t size) {
  throw Error(IndexText("Index out of bounds  Index:  ", pos, size));
}

// The pieces joined by single blanks: "Index out of bounds Index: ", pos, ", Size: ", size.
void ThrowSetIndex(int64_t pos, int64_t size) {
  throw Error(IndexText("Index out of bounds Index:  ", pos, size));
}

// TypedList::Write calls this before its first output, so a list that is too long leaves the
// stream untouched.
void CheckWriteCount(int64_t size) {
  if (size > kMaxWriteCount) {
    throw Error("list of " + std::to_string(size) + " elements is too long for its 3-byte count");
  }
}

int64_t TruncToInt64(double v) {
  // The test is negated so that NaN, which fails every comparison, also lands here. The upper
  // bound is exclusive because 2^63 does not fit int64, and casting a value outside the range is
  // undefined. -2.7 passes and becomes -2.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

std::string FixedText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];  // %.6f of DBL_MAX is 316 characters
  const int n = std::snprintf(buf, sizeof(buf), "%.6f", v);
  return std::string(buf, static_cast<size_t>(n));
}

std::string ShortestText(float v) { return Shortest(v); }
std::string ShortestText(double v) { return Shortest(v); }

int64_t ParseLong(std::string_view s, std::string_view kind) {
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) ThrowParse(s, kind);
  // Remembers whether a digit other than 0 was seen, so that "000" is accepted as zero while a
  // zero result for any other digits is refused.
  bool nonzero = false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) ThrowParse(s, kind);
    nonzero = nonzero || s[i] != '0';
  }
  const int64_t v = stringutil::ParseInt64(s);
  if (v == 0 && nonzero) ThrowParse(s, kind);  // outside int64
  return v;
}

float ParseFloat32(std::string_view s, std::string_view kind) {
  return ParseFloating<float>(s, kind);
}

double ParseFloat64(std::string_view s, std::string_view kind) {
  return ParseFloating<double>(s, kind);
}

}  // namespace korvex::baselib::util::list::detail
