/*
 * Builds one path string from the elements, then cleans it only if a scan finds something to
 * clean. Slashes are not doubled where elements meet, so a plain join returns after that scan
 * without being split. Otherwise the string is cut at its slashes into a stack of parts, which is
 * joined again.
 */
#include "baselib/util/pathutil/pathutil.h"

#include <vector>

namespace korvex::baselib::util::pathutil {

namespace {

// True when cleaning would give p back: no empty, "." or ".." element and no trailing "/".
bool IsClean(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') return false;
  // p must not be empty, as front() needs a character; Join tests for that first.
  size_t i = p.front() == '/' ? 1 : 0;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(i, end - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = end + 1;
  }
  return true;
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    // Separators beside each other would only be collapsed again.
    if (!joined.empty()) {
      if (joined.back() == '/') {
        while (!e.empty() && e.front() == '/') e.remove_prefix(1);
      } else if (e.front() != '/') {
        joined += '/';
      }
    }
    joined += e;
  }
  if (joined.empty() || IsClean(joined)) return joined;
  const bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  // The parts are views into joined, which must stay unchanged until out is built.
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In "a/../../b" the first ".." pops "a" and the second is kept, giving "../b"; rooted, the
      // second is dropped, giving "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace korvex::baselib::util::pathutil
