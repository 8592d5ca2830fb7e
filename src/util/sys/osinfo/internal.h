#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvex::util::sys::osinfo::internal {

/// The pieces of s between runs of blanks, tabs and line ends.
inline std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

/// A decimal integer; 0 when s is not one.
inline int64_t ToInt64(std::string_view s) {
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

/// Calls fn on every line of text, without its line end.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace korvex::util::sys::osinfo::internal
