#include "logsink/watch/AppLogPrecheck.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

namespace korvex::logsink::watch {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A piece that folding ASCII letters finds exactly. Case-insensitive patterns also match 'k' and
// 's' through non-ASCII letters (the Kelvin sign, the long s), and non-ASCII pieces fold by
// Unicode rules: such a piece is not looked for.
bool Usable(std::string_view piece) {
  return !piece.empty() && std::none_of(piece.begin(), piece.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || c == 'k' || c == 's';
  });
}

bool SameFolded(const char* text, std::string_view piece) {
  for (size_t j = 0; j < piece.size(); ++j) {
    if (Lower(text[j]) != piece[j]) return false;
  }
  return true;
}

// Whether text holds piece (lower case), ASCII letters of the text compared folded. The scan
// looks for a character of the piece that is neither a letter nor a blank, which log text holds
// far less often than the piece's first one.
bool ContainsFolded(std::string_view text, std::string_view piece) {
  if (piece.size() > text.size()) return false;
  const auto rare = std::find_if(piece.begin(), piece.end(),
                                 [](char c) { return !IsLetter(c) && c != ' ' && c != '\t'; });
  if (rare == piece.end()) {
    for (size_t i = 0; i + piece.size() <= text.size(); ++i) {
      if (SameFolded(text.data() + i, piece)) return true;
    }
    return false;
  }
  const size_t anchor = static_cast<size_t>(rare - piece.begin());
  const char* from = text.data() + anchor;
  const char* to = text.data() + text.size() - (piece.size() - anchor - 1);
  while (from < to) {
    const auto* at =
        static_cast<const char*>(std::memchr(from, *rare, static_cast<size_t>(to - from)));
    if (at == nullptr) return false;
    if (SameFolded(at - anchor, piece)) return true;
    from = at + 1;
  }
  return false;
}

}  // namespace

AppLogPrecheck::AppLogPrecheck(const re2::RE2& pattern) {
  re2::FilteredRE2 filter;
  int id = 0;
  if (!pattern.ok() || filter.Add(pattern.pattern(), pattern.options(), &id) != re2::RE2::NoError) {
    return;
  }
  std::vector<std::string> pieces;
  filter.Compile(&pieces);
  // A text without any of the pieces passes the filter only when the pattern is not filtered.
  std::vector<int> passed;
  filter.AllPotentials({}, &passed);
  if (!passed.empty() || pieces.empty() || !std::all_of(pieces.begin(), pieces.end(), Usable)) {
    return;
  }
  pieces_ = std::move(pieces);
  always_ = false;
}

bool AppLogPrecheck::MayMatch(std::string_view text) const {
  if (always_) return true;
  return std::any_of(pieces_.begin(), pieces_.end(),
                     [&](const std::string& piece) { return ContainsFolded(text, piece); });
}

const AppLogPrecheck& AppLogPrecheck::For(const std::shared_ptr<const re2::RE2>& pattern) {
  // Holding the pattern keeps its address from being reused by another one.
  thread_local std::shared_ptr<const re2::RE2> made_for;
  thread_local std::unique_ptr<AppLogPrecheck> precheck;
  if (made_for != pattern || !precheck) {
    precheck = std::make_unique<AppLogPrecheck>(*pattern);
    made_for = pattern;
  }
  return *precheck;
}

}  // namespace korvex::logsink::watch
