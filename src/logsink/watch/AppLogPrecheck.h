#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace korvex::logsink::watch {

/// A cheap look at a text before the app-log pattern runs on it: false only where the pattern
/// cannot match, because the text holds none of the literal pieces that every match of the pattern
/// contains (as RE2's own prefilter finds them). Where the pattern has no such pieces, always true.
class AppLogPrecheck {
 public:
  explicit AppLogPrecheck(const re2::RE2& pattern);

  bool MayMatch(std::string_view text) const;

  /// The precheck of this pattern, made once per thread while the pattern stays the same.
  static const AppLogPrecheck& For(const std::shared_ptr<const re2::RE2>& pattern);

 private:
  std::vector<std::string> pieces_;  // lower case ASCII
  bool always_ = true;
};

}  // namespace korvex::logsink::watch
