#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/trace/UrlPatternTable.h"
#include "baselib/util/sync/SharedCell.h"
#include "lang/conf/Runnable.h"

namespace korvex::agent::trace {

/// Rewrites an outgoing HTTP call's URL to the pattern it matches (trace_httpc_normalize_urls).
class URLPatternDetector final : public korvex::lang::conf::Runnable {
 public:
  URLPatternDetector();

  std::string Normalize(std::string_view url) const;
  /// Rebuilds when the text of the pattern list changed.
  void Run() override;

 private:
  void addUrlList();

  std::mutex lock_;  // serialises builds
  int32_t oldHash_ = 0;
  korvex::baselib::util::sync::SharedCell<UrlPatternTable> table_;
  // Whether the table stored last has a pattern; without one (the default) a URL is its own
  // name, answered without the table's lock and reference count.
  std::atomic<bool> patterned_{false};
};

/// The process's HTTP-call normaliser, registered as configuration observer when created.
URLPatternDetector& GetInstanceURLPatternDetector();

}  // namespace korvex::agent::trace
