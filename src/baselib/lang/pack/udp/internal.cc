#include "baselib/lang/pack/udp/internal.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "baselib/lang/pack/udp/udp.h"
#include "baselib/util/paramtext/ParamKV.h"
#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::lang::pack::udp::detail {

namespace paramtext = korvex::baselib::util::paramtext;
namespace stringutil = korvex::baselib::util::stringutil;

namespace {

// Put in by count and character: g++ 12 at -O3 warns falsely (-Wrestrict) on a replace by a
// literal.
constexpr char kMask = '#';

// Key names compared without regard to case; the longer first where one begins another.
constexpr std::string_view kPasswordKeys[] = {"password", "passwd", "pwd"};
// HidePairs looks for a key only where the first letter of them all stands.
static_assert(std::all_of(std::begin(kPasswordKeys), std::end(kPasswordKeys),
                          [](std::string_view k) { return k[0] == kPasswordKeys[0][0]; }));

// The keys are ASCII: folding ASCII capitals alone compares them as tolower would, without a
// library call per byte.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithKey(std::string_view text, std::string_view key) {
  if (text.size() < key.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    if (AsciiLower(text[i]) != key[i]) return false;
  }
  return true;
}

// Where a password key may begin: after one of " \t;&?,(".
bool BeforeKey(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case ';':
    case '&':
    case '?':
    case ',':
    case '(':
      return true;
    default:
      return false;
  }
}

// Masks the value of every password key: a key at the start or after a separator, optional
// blanks, "=", optional blanks, then the value up to the next pair separator. Where the text has
// a ";" the pairs are ";"-separated and a value may hold blanks; otherwise they end at a blank.
void HidePairs(std::string& text) {
  const std::string_view value_end = text.find(';') != std::string::npos ? ";&" : " \t&";
  for (size_t i = 0; i < text.size(); i++) {
    if (AsciiLower(text[i]) != kPasswordKeys[0][0] || (i > 0 && !BeforeKey(text[i - 1]))) {
      continue;  // every key begins with the same letter
    }
    for (std::string_view key : kPasswordKeys) {
      if (!StartsWithKey(std::string_view(text).substr(i), key)) continue;
      size_t j = i + key.size();
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) j++;
      if (j == text.size() || text[j] != '=') break;
      j++;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) j++;
      const size_t end = std::min(text.find_first_of(value_end, j), text.size());
      if (end > j) text.replace(j, end - j, 1, kMask);
      i = j;
      break;
    }
  }
}

// "scheme://user:secret@host" keeps the user and masks the secret; the authority ends at the
// first "/", "?", "#", blank or ";" after the scheme.
std::string HideUserInfo(std::string text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at)) {
    at += 3;
    const size_t end = std::min(text.find_first_of("/?# ;", at), text.size());
    const size_t atsign = text.rfind('@', end - 1);
    if (atsign == std::string::npos || atsign < at) continue;
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos || colon > atsign) continue;
    text.replace(colon + 1, atsign - colon - 1, 1, kMask);
    at = colon + 1;
  }
  return text;
}

}  // namespace

void ServiceUrl(const std::string& host, const std::string& uri, urlutil::URLSlot& url) {
  url.SetWritten([&](std::string& text) {
    text.reserve(host.size() + uri.size() + 1);
    text += host;
    if (uri.empty() || uri[0] != '/') text += '/';
    text += uri;
  });
}

void ParseStatic(const std::string& text, bool& flag) {
  if (text.empty()) {
    flag = false;
    return;
  }
  if (const std::optional<bool> b = stringutil::ParseBool(text)) flag = *b;
}

std::string RewritePairs(const std::string& dbc) {
  std::string blank = paramtext::NewParamKVSeperate(dbc, " ", "=").ToString();
  return paramtext::NewParamKVSeperate(std::move(blank), ";", "=").ToString();
}

// In place: a pooled record's text keeps its buffer.
void HidePassword(std::string& dbc) {
  HidePairs(dbc);
  dbc = HideUserInfo(std::move(dbc));
}

void MarkLongQuery(std::string& sql) {
  if (sql.size() >= UDP_PACKET_SQL_MAX_SIZE) sql.insert(0, "[QUERY TOO LONG]\r\n");
}

int64_t ParseClamped(std::string_view text, int64_t lo, int64_t hi) {
  if (!stringutil::IsDecimal(text)) return 0;
  const bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') text.remove_prefix(1);
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  (void)end;
  if (ec == std::errc::result_out_of_range) return negative ? lo : hi;
  if (negative) {
    // -magnitude >= lo, computed without overflow.
    return magnitude > static_cast<uint64_t>(0) - static_cast<uint64_t>(lo)
               ? lo
               : static_cast<int64_t>(0 - magnitude);
  }
  return magnitude > static_cast<uint64_t>(hi) ? hi : static_cast<int64_t>(magnitude);
}

std::string Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  std::string out;
  for (const auto& [label, value] : labels) {
    out += label;
    out += value;
  }
  return out;
}

}  // namespace korvex::baselib::lang::pack::udp::detail
