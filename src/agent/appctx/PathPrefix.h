#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/appctx/IAppCtx.h"
#include "baselib/util/hmap/IntKeyLinkedMap.h"

namespace korvex::agent::appctx {

/// "prefix": the context of the first entry of app_context_path_set whose path begins the URL.
class PathPrefix final : public IAppCtx {
 public:
  /// URLs longer than this are matched every time and never remembered.
  static constexpr size_t MAX_CACHED_URL = 2048;

  PathPrefix();
  std::string Name() const override { return "prefix"; }
  std::string Parse(int32_t hash, std::string_view url) override;
  void Update() override;

 private:
  struct NameAndUrl {
    std::string Name;
    std::string URL;
  };
  struct Answer {
    std::string url;
    std::string name;
  };

  std::shared_mutex mutex_;
  std::vector<NameAndUrl> list_;
  int32_t confHash_ = 0;
  // Answers by URL hash, holding the URL: a hit counts only for the same text. Each guards
  // itself and is written under the read lock.
  korvex::baselib::util::hmap::IntKeyLinkedMap<std::string> noNeedSet_;  // URLs without context
  korvex::baselib::util::hmap::IntKeyLinkedMap<Answer> parsedSet_;
};

}  // namespace korvex::agent::appctx
