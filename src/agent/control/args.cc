/*
 * Scans a command line once from left to right, letting bare, escaped and quoted pieces build up
 * in the same word until a blank ends it.
 */
#include "agent/control/control.h"

namespace korvex::agent::control {

std::optional<std::vector<std::string>> SplitArgs(std::string_view line) {
  std::vector<std::string> args;
  std::string cur;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) args.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so the next word needs an explicit clear.
      cur.clear();
      inWord = false;
      continue;
    }
    // Set before quotes are examined, so '' still yields an empty argument instead of vanishing.
    inWord = true;
    if (c == '\\') {
      if (++i == line.size()) return std::nullopt;
      cur.push_back(line[i]);
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      cur.append(line.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          ++i;
        }
        cur.push_back(line[i]);
      }
    } else {
      cur.push_back(c);
    }
  }
  if (inWord) args.push_back(std::move(cur));
  return args;
}

}  // namespace korvex::agent::control
