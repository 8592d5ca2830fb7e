#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "baselib/util/hmap/IntKeyLinkedMap.h"
#include "baselib/util/pathutil/PathTree.h"

namespace korvex::agent::trace {

/// h = 31 * h + byte over the URL's bytes, as a signed 32-bit number.
int32_t UrlHash(std::string_view url);

/// One build of a URL normaliser: the pattern tree, the URLs never rewritten, and the answers
/// found with this tree. A build makes a new table and publishes it whole, so an answer found
/// with an old tree never lands in a new table's caches. The caches are keyed by URL hash but
/// hold the URL too: a hit counts only for the same text.
class UrlPatternTable {
 public:
  /// URLs longer than this are looked up in the tree every time and never cached.
  static constexpr size_t MAX_CACHED_URL = 2048;

  UrlPatternTable(int64_t noNeedMax, int64_t parsedBuckets, float parsedLoad, int64_t parsedMax);
  UrlPatternTable(const UrlPatternTable&) = delete;
  UrlPatternTable& operator=(const UrlPatternTable&) = delete;

  /// Cuts the pattern at every slash; a segment that begins with an opening brace matches any
  /// non-empty segment. The wildcard segment alone is ignored.
  void Insert(std::string_view pattern);
  /// A URL from the configuration that is never rewritten, whatever the patterns say.
  void Keep(std::string_view url);

  /// The pattern the URL matches, or the URL itself.
  std::string Normalize(std::string_view url) const;
  /// False while no pattern went in: every URL is then its own name.
  bool Patterned() const { return patterned_; }

 private:
  struct Parsed {
    std::string url;
    std::string pattern;
  };

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  korvex::baselib::util::pathutil::PathTree restUrlTable_;
  bool patterned_ = false;  // a pattern went into the tree
  // Filled before the table is published; never evicted, unlike the answers.
  std::unordered_set<std::string, TextHash, std::equal_to<>> kept_;
  // URLs that matched no pattern, and URLs with the pattern they matched.
  mutable korvex::baselib::util::hmap::IntKeyLinkedMap<std::string> noNeedSet_;
  mutable korvex::baselib::util::hmap::IntKeyLinkedMap<Parsed> parsedSet_;
};

}  // namespace korvex::agent::trace
