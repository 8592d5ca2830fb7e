/*
 * Maps a URL to the configured pattern it matches, or returns it unchanged. Insert and Keep fill
 * the table first; Normalize then asks the kept URLs, the two answer caches and the path tree, in
 * that order. New answers go into the caches by 32-bit hash.
 */
#include "agent/trace/UrlPatternTable.h"

#include <any>
#include <vector>

#include "baselib/util/stringutil/stringutil.h"

namespace korvex::agent::trace {

// Different URLs can share a hash: "Aa" and "BB" both give 2112, so Normalize compares the text
// too.
int32_t UrlHash(std::string_view url) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(korvex::baselib::util::stringutil::HashCode(url)));
}

UrlPatternTable::UrlPatternTable(int64_t noNeedMax, int64_t parsedBuckets, float parsedLoad,
                                 int64_t parsedMax)
    : noNeedSet_(101, 0.75f), parsedSet_(parsedBuckets, parsedLoad) {
  noNeedSet_.SetMax(noNeedMax);
  parsedSet_.SetMax(parsedMax);
}

// "/users/{id}" is stored under the segments "", "users" and "*", with the original pattern text
// as the value.
void UrlPatternTable::Insert(std::string_view pattern) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    const size_t slash = pattern.find('/', start);
    const std::string_view seg = pattern.substr(start, slash - start);
    segments.emplace_back(!seg.empty() && seg.front() == '{' ? std::string_view("*") : seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() == 1 && segments[0] == "*") return;
  (void)restUrlTable_.InsertArray(segments, std::any(std::string(pattern)));
  patterned_ = true;
}

void UrlPatternTable::Keep(std::string_view url) { kept_.emplace(url); }

std::string UrlPatternTable::Normalize(std::string_view url) const {
  // Without a pattern every URL is its own name: nothing to look up or remember.
  if (!patterned_ || (!kept_.empty() && kept_.contains(url))) return std::string(url);
  const bool cache = url.size() <= MAX_CACHED_URL;
  const int32_t h = UrlHash(url);
  if (cache) {
    if (const auto miss = noNeedSet_.Get(h); miss.HasValue() && *miss.Get() == url) {
      return std::string(url);
    }
    if (const auto hit = parsedSet_.Get(h); hit.HasValue() && hit.Get()->url == url) {
      return hit.Get()->pattern;
    }
  }
  const std::any found = restUrlTable_.Find(url);
  // The pointer form of any_cast gives null for an empty result, so a URL without a match raises
  // no exception.
  const std::string* pattern = std::any_cast<std::string>(&found);
  if (pattern == nullptr) {
    if (cache) (void)noNeedSet_.Put(h, std::make_shared<std::string>(url));
    return std::string(url);
  }
  if (cache) (void)parsedSet_.Put(h, std::make_shared<Parsed>(Parsed{std::string(url), *pattern}));
  return *pattern;
}

}  // namespace korvex::agent::trace
