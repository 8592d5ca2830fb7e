/*
 * Turns log arguments into text, either in a default form or under a printf-style format.
 * AppendFormatted reads each directive into a Spec and passes it with the next argument to
 * FormatOne, which chooses a formatter by kind and verb. The formatters build a body without
 * padding, and AppendPadded then applies the width. AppendDefault gives the plain form used for
 * joined values, for values under an unfitting verb and for surplus arguments. Output is appended
 * to the caller's string, and a mismatch between format and arguments becomes part of the text.
 */
#include "util/logutil/LogArg.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "baselib/util/stringutil/stringutil.h"
#include "error/error.h"

namespace korvex::util::logutil {

namespace {

using Kind = LogArg::Kind;

// What one directive asks for. A width or precision of -1 means none was given; this differs from
// precision 0, which cuts a text to nothing and prints the integer 0 as no digits.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

template <typename T>
void AppendNumber(std::string& out, T v, int base = 10) {
  // The longest result is 64 binary digits and a sign, so to_chars cannot run out of room.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, base);
  out.append(buf, r.ptr);
}

// Go's shortest %v of a float: %e form when the decimal exponent is below -4 or at least 6,
// otherwise plain digits; NaN and infinities as Go writes them.
void AppendShortestFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading '+', so that sign is skipped, while a '-' is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // 1000000 is first written as 1e+06 and stays so, while 123456 has exponent 5 and is written
  // again as plain digits. At the other end 0.0001 stays plain and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendPointer(std::string& out, const void* p) {
  if (p == nullptr) {
    out += "<nil>";
    return;
  }
  out += "0x";
  AppendNumber(out, reinterpret_cast<uintptr_t>(p), 16);
}

// A surrogate or a value above U+10FFFF prints as U+FFFD.
void AppendChar(std::string& out, uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  korvex::baselib::util::stringutil::AppendUtf8(out, c);
}

// Width and precision count characters, not bytes.
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so the two bytes of "é"
  // count as one.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Cuts at the first byte of the character after the limit, so the last one kept retains its
// continuation bytes: "aéb" cut to 2 gives the three bytes of "aé".
std::string_view TruncateRunes(std::string_view s, size_t runes) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == runes) return s.substr(0, i);
      ++n;
    }
  }
  return s;
}

// Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable; other control bytes become
// two hex digits, such as \x1b. Only the quote character in use is escaped, so a double quote
// inside single quotes stays bare.
void AppendQuoted(std::string& out, std::string_view s, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += quote;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += quote;
}

// Pads body to the width: left-justified with '-', zeros after the sign with '0' for numbers.
void AppendPadded(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  size_t len = CountRunes(body);
  size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  // A width is a minimum: a longer body is written whole. The '-' flag is tested before '0' and
  // wins when both are set.
  if (len >= width) {
    out.append(body);
  } else if (spec.minus) {
    out.append(body);
    out.append(width - len, ' ');
  } else if (spec.zero && numeric) {
    // The sign goes ahead of the zeros: -42 in width 6 becomes -00042, not 000-42.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(width - len, '0');
    out.append(body.substr(sign));
  } else {
    out.append(width - len, ' ');
    out.append(body);
  }
}

// A minus sign comes first, then '+', which wins over the blank flag.
void AppendSign(std::string& body, bool negative, const Spec& spec) {
  if (negative) {
    body += '-';
  } else if (spec.plus) {
    body += '+';
  } else if (spec.space) {
    body += ' ';
  }
}

// Width and flags are dropped here; the text "abc" under %d gives %!d(abc).
void AppendBadVerb(std::string& out, char verb, const LogArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  AppendDefault(out, a);
  out += ')';
}

uint64_t Magnitude(const LogArg& a, bool& negative) {
  // Only kInt can be negative. A kChar is stored as an unsigned byte, so the char 0xFF counts as
  // 255.
  negative = a.kind() == Kind::kInt && a.IntValue() < 0;
  if (a.kind() == Kind::kInt) {
    // Unsigned negation: INT64_MIN has no positive counterpart.
    return negative ? 0 - static_cast<uint64_t>(a.IntValue()) : static_cast<uint64_t>(a.IntValue());
  }
  return a.UintValue();
}

void FormatInteger(std::string& out, const LogArg& a, const Spec& spec) {
  bool negative = false;
  uint64_t m = Magnitude(a, negative);
  int base = 10;
  std::string_view prefix;
  switch (spec.verb) {
    case 'x':
      base = 16;
      prefix = spec.sharp ? "0x" : "";
      break;
    case 'X':
      base = 16;
      prefix = spec.sharp ? "0X" : "";
      break;
    case 'o':
      base = 8;
      prefix = spec.sharp ? "0" : "";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string digits;
  AppendNumber(digits, m, base);
  if (spec.verb == 'X') {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // A precision is the minimum number of digits; precision 0 writes nothing for 0.
  if (spec.precision == 0 && m == 0) digits.clear();
  if (spec.precision > 0 && digits.size() < static_cast<size_t>(spec.precision)) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  std::string body;
  AppendSign(body, negative, spec);
  body += prefix;
  body += digits;
  Spec pad = spec;
  // A precision switches off zero padding: %06.3d of 7 gives three blanks and 007.
  pad.zero = spec.zero && spec.precision < 0;
  AppendPadded(out, body, pad, true);
}

void FormatFloat(std::string& out, double v, const Spec& spec) {
  std::string body;
  char verb = spec.verb == 'v' ? 'g' : spec.verb;
  if (std::isnan(v) || std::isinf(v)) {
    if (std::isnan(v)) {
      body = spec.plus ? "+NaN" : spec.space ? " NaN" : "NaN";
    } else {
      AppendSign(body, v < 0, spec);
      // Without a sign flag positive infinity still gets its '+', as in AppendShortestFloat; with
      // the blank flag it is " Inf".
      if (v > 0 && !spec.plus && !spec.space) body.assign(1, '+');
      body += "Inf";
    }
    Spec pad = spec;
    // Zeros in front of a word would make no sense, so these values are padded with blanks.
    pad.zero = false;
    AppendPadded(out, body, pad, false);
    return;
  }
  if ((verb == 'g' || verb == 'G') && spec.precision < 0) {
    // signbit also sees the sign of negative zero, which v < 0 would miss. The digits are then
    // made from the absolute value so that the sign is not written twice.
    AppendSign(body, std::signbit(v), spec);
    std::string digits;
    AppendShortestFloat(digits, std::fabs(v));
    if (verb == 'G') {
      for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    body += digits;
  } else {
    int precision = spec.precision < 0 ? 6 : spec.precision;
    // '%', three flags, ".*", the verb and the closing zero fill all 8 bytes, so another flag
    // needs a larger array. Width, '-' and '0' are left out because AppendPadded handles them.
    char fmt[8] = {'%'};
    size_t n = 1;
    if (spec.plus) fmt[n++] = '+';
    if (spec.space) fmt[n++] = ' ';
    if (spec.sharp) fmt[n++] = '#';
    fmt[n++] = '.';
    fmt[n++] = '*';
    fmt[n++] = verb;
    fmt[n] = '\0';
    char buf[512];
    int len = std::snprintf(buf, sizeof(buf), fmt, precision, v);
    if (len < 0) return;
    // snprintf returns the full length even when it had to cut. A large value under %f with a high
    // precision can exceed the buffer and is then printed again into a string of the right size.
    if (static_cast<size_t>(len) < sizeof(buf)) {
      body.assign(buf, static_cast<size_t>(len));
    } else {
      // The extra byte is for the terminating zero, which pop_back removes afterwards.
      body.resize(static_cast<size_t>(len) + 1);
      std::snprintf(body.data(), body.size(), fmt, precision, v);
      body.pop_back();
    }
  }
  AppendPadded(out, body, spec, true);
}

void FormatText(std::string& out, std::string_view s, const Spec& spec) {
  // Hex works on bytes, not characters: "é" gives c3a9.
  if (spec.verb == 'x' || spec.verb == 'X') {
    const char* hex = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string body;
    for (char ch : s) {
      unsigned char c = static_cast<unsigned char>(ch);
      body += hex[c >> 4];
      body += hex[c & 0xF];
    }
    AppendPadded(out, body, spec, false);
    return;
  }
  // The cut comes before quoting, so quotes and escapes do not count: %.2q of abc gives "ab" with
  // its quotes.
  if (spec.precision >= 0) s = TruncateRunes(s, static_cast<size_t>(spec.precision));
  if (spec.verb == 'q') {
    std::string body;
    AppendQuoted(body, s, '"');
    AppendPadded(out, body, spec, false);
    return;
  }
  AppendPadded(out, s, spec, false);
}

// An accepted verb returns from within its case; leaving the switch means that the verb does not
// fit the kind, and AppendBadVerb reports it.
void FormatOne(std::string& out, const LogArg& a, const Spec& spec) {
  const char verb = spec.verb;
  switch (a.kind()) {
    case Kind::kText:
    case Kind::kOther:
      if (verb == 'v' || verb == 's' || verb == 'w' || verb == 'q' || verb == 'x' || verb == 'X') {
        FormatText(out, a.Str(), spec);
        return;
      }
      break;
    case Kind::kChar:
      if (verb == 'c' || verb == 'v' || verb == 's') {
        std::string body(1, static_cast<char>(a.UintValue()));
        AppendPadded(out, body, spec, false);
        return;
      }
      if (verb == 'q') {
        std::string body;
        AppendQuoted(body, std::string(1, static_cast<char>(a.UintValue())), '\'');
        AppendPadded(out, body, spec, false);
        return;
      }
      // Number verbs show the byte's value: 'A' under %d is 65.
      if (verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
        FormatInteger(out, a, spec);
        return;
      }
      break;
    case Kind::kBool:
      if (verb == 'v' || verb == 't' || verb == 's') {
        AppendPadded(out, a.UintValue() != 0 ? "true" : "false", spec, false);
        return;
      }
      break;
    case Kind::kInt:
    case Kind::kUint:
      // Here %c takes the integer as a code point, so 0xE9 is written as the two UTF-8 bytes of
      // "é", whereas a kChar is written as its single byte.
      if (verb == 'c') {
        std::string body;
        AppendChar(body, static_cast<uint32_t>(a.UintValue()));
        AppendPadded(out, body, spec, false);
        return;
      }
      if (verb == 'v' || verb == 's' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' ||
          verb == 'b') {
        FormatInteger(out, a, spec);
        return;
      }
      break;
    case Kind::kFloat:
      if (verb == 'v' || verb == 's' || verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' ||
          verb == 'g' || verb == 'G') {
        Spec s = spec;
        // FormatFloat passes the verb on to snprintf when it does not use the shortest form, and
        // 's' there would treat the double as a string pointer.
        if (s.verb == 's') s.verb = 'v';
        if (s.verb == 'F') s.verb = 'f';
        FormatFloat(out, a.FloatValue(), s);
        return;
      }
      break;
    case Kind::kPointer:
      if (verb == 'v' || verb == 'p' || verb == 's') {
        std::string body;
        AppendPointer(body, a.PointerValue());
        AppendPadded(out, body, spec, false);
        return;
      }
      break;
  }
  AppendBadVerb(out, verb, a);
}

}  // namespace

void AppendDefault(std::string& out, const LogArg& a) {
  // A new kind needs a case here and in FormatOne; without one this function writes nothing.
  switch (a.kind()) {
    case Kind::kText:
    case Kind::kOther:
      out.append(a.Str());
      return;
    case Kind::kChar:
      out += static_cast<char>(a.UintValue());
      return;
    case Kind::kBool:
      out += a.UintValue() != 0 ? "true" : "false";
      return;
    case Kind::kInt:
      AppendNumber(out, a.IntValue());
      return;
    case Kind::kUint:
      AppendNumber(out, a.UintValue());
      return;
    case Kind::kFloat:
      AppendShortestFloat(out, a.FloatValue());
      return;
    case Kind::kPointer:
      AppendPointer(out, a.PointerValue());
      return;
  }
}

void AppendJoined(std::string& out, std::span<const LogArg> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // "a", 1, 2, "b" becomes "a1 2b". A kOther value is not a text here, so an error next to a
    // number gets a blank.
    if (i > 0 && !args[i - 1].IsText() && !args[i].IsText()) out += ' ';
    AppendDefault(out, args[i]);
  }
}

void AppendFormatted(std::string& out, std::string_view format, std::span<const LogArg> args) {
  size_t next = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    // Flags may come in any order and may repeat. A '0' at this point is always a flag, which is
    // why a width starts with 1 to 9: %08d is the zero flag and width 8.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    // Widths and precisions above this are a mistake, not a request for megabytes of blanks.
    constexpr int kMaxWidth = 1024;
    // Digits beyond the limit are still consumed, or the next one would be taken for the verb. The
    // value stops growing once above 1024, so it never exceeds 10249 and cannot overflow; 99999
    // ends as 1024.
    auto read_number = [&](int& into) {
      into = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        if (into <= kMaxWidth) into = into * 10 + (format[i] - '0');
        ++i;
      }
      if (into > kMaxWidth) into = kMaxWidth;
    };
    if (i < n && format[i] >= '1' && format[i] <= '9') read_number(spec.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A '.' without digits means precision 0, since read_number starts from 0.
      read_number(spec.precision);
    }
    if (i >= n) {
      // The format ended inside a directive, such as "%5"; unused arguments are still reported
      // below.
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // A literal percent sign uses up no argument.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, args[next++], spec);
  }
  // The format "%d" with 1 and 2 gives 1%!(EXTRA 2).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      AppendDefault(out, args[k]);
    }
    out += ')';
  }
}

LogArg LogArg::ErrorCode(const std::error_code& ec) {
  // Both categories' values are errno values here; message() would read strerror's buffer.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return Other(korvex::ErrnoText(ec.value()));
  }
  // message() returns its own string, which the LogArg keeps, so the result does not depend on
  // `ec` afterwards.
  return Other(ec.message());
}

}  // namespace korvex::util::logutil
