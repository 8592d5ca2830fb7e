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

/// Rewrites a transaction's URL to the configured pattern it matches (trace_normalize_urls,
/// segments in braces match any value); entries without a brace are URLs never rewritten.
class ServiceURLPatternDetector final : public korvex::lang::conf::Runnable {
 public:
  /// Builds from the configuration at once.
  ServiceURLPatternDetector();

  /// The pattern the URL matches, or the URL itself (also while trace_normalize_enabled is off).
  std::string Normalize(std::string_view url) const;
  /// Normalize into out, whose room serves again where the URL is its own name.
  void NormalizeInto(std::string_view url, std::string& out) const;
  /// Rebuilds when the pattern list or trace_auto_normalize_enabled changed.
  void Run() override;
  /// A list that has not changed is built again at most every 10 s; a changed one at once.
  void Build(bool force);

 private:
  std::mutex lock_;  // serialises builds and the fields below
  std::string last_conf_value_;
  std::string last_built_;
  bool traceAutoNormalizeEnabled_ = false;
  int64_t last_build_ = 0;
  bool built_ = false;
  korvex::baselib::util::sync::SharedCell<UrlPatternTable> table_;
  // Whether the table stored last has a pattern; without one (the default) a URL is its own
  // name, answered without the table's lock and reference count.
  std::atomic<bool> patterned_{false};
};

/// The process's service-URL normaliser, registered as configuration observer when created.
ServiceURLPatternDetector& GetInstanceServiceURLPatternDetector();

}  // namespace korvex::agent::trace
