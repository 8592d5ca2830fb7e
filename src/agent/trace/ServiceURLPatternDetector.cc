/*
 * Replaces URLs with the configured pattern they match, with one detector for service URLs and one
 * for HTTP calls. Each builds a complete new UrlPatternTable under lock_ and then publishes it
 * with a single store, so Normalize works without lock_ and gets either the old table or the new
 * one. The patterned_ flag spares callers the table while no pattern is configured. Run, called
 * when the configuration changes, decides whether a rebuild is needed.
 */
#include "agent/trace/ServiceURLPatternDetector.h"

#include "agent/config/config.h"
#include "agent/trace/URLPatternDetector.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/stringutil/stringutil.h"
#include "lang/conf/conf.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

namespace {

namespace stringutil = korvex::baselib::util::stringutil;
using korvex::agent::config::ListItems;

std::shared_ptr<UrlPatternTable> NewServiceTable() {
  return std::make_shared<UrlPatternTable>(10000, 101, 0.75f, 2000);
}

std::shared_ptr<UrlPatternTable> NewHttpcTable() {
  return std::make_shared<UrlPatternTable>(5000, 1007, 1.0f, 1000);
}

}  // namespace

ServiceURLPatternDetector::ServiceURLPatternDetector() : table_(NewServiceTable()) {
  traceAutoNormalizeEnabled_ = korvex::agent::config::GetConfig()->TraceAutoNormalizeEnabled;
  Build(false);
}

// The enabling switch is read from the configuration on each call, so turning it off or on takes
// effect without a rebuild.
std::string ServiceURLPatternDetector::Normalize(std::string_view url) const {
  if (!patterned_.load(std::memory_order_acquire) ||
      !korvex::agent::config::GetConfig()->TraceNormalizeEnabled) {
    return std::string(url);
  }
  return table_.load()->Normalize(url);
}

void ServiceURLPatternDetector::NormalizeInto(std::string_view url, std::string& out) const {
  if (!patterned_.load(std::memory_order_acquire)) {
    out.assign(url);
    return;
  }
  out = Normalize(url);
}

void ServiceURLPatternDetector::Run() {
  (void)korvex::util::logutil::Guard("KX10501", [&] {
    const auto conf = korvex::agent::config::GetConfig();
    const std::string urls = stringutil::TrimEmpty(conf->TraceNormalizeUrls);
    {
      // Held only for the comparison: Build locks the same non-recursive mutex, so calling it
      // inside this scope would deadlock.
      std::lock_guard lock(lock_);
      if (urls == last_conf_value_ &&
          conf->TraceAutoNormalizeEnabled == traceAutoNormalizeEnabled_) {
        return;
      }
      traceAutoNormalizeEnabled_ = conf->TraceAutoNormalizeEnabled;
    }
    Build(false);
  });
}

void ServiceURLPatternDetector::Build(bool force) {
  std::lock_guard lock(lock_);
  (void)korvex::util::logutil::Guard("KX10400", [&] {
    const int64_t now = korvex::baselib::util::dateutil::Now();
    const std::string urls =
        stringutil::TrimEmpty(korvex::agent::config::GetConfig()->TraceNormalizeUrls);
    // The 10 s spacing only holds back a build that would change nothing, so a new list is
    // never left unapplied.
    if (!force && built_ && urls == last_built_ && now - last_build_ < 10000) return;
    last_build_ = now;
    last_conf_value_ = urls;

    auto table = NewServiceTable();
    for (const std::string& item : ListItems(urls)) {
      // An entry without a brace, such as /users/me, is kept as a literal. One with a brace needs
      // at least three characters, so {} is dropped while {x} is inserted.
      if (item.find('{') == std::string::npos) {
        if (!item.empty()) table->Keep(item);  // exactly this URL, never rewritten
      } else if (item.size() >= 3) {
        table->Insert(item);
      }
    }
    const bool patterned = table->Patterned();
    // The table is stored before the flag is released, so a reader that sees true through its
    // acquire load finds this table or a later one.
    table_.store(std::move(table));
    patterned_.store(patterned, std::memory_order_release);
    // Set only once the table is in place, so a build that ends in an exception does not count as
    // done in the spacing check above.
    last_built_ = urls;
    built_ = true;
  });
}

URLPatternDetector::URLPatternDetector() : table_(NewHttpcTable()) { addUrlList(); }

std::string URLPatternDetector::Normalize(std::string_view url) const {
  if (url.empty() || !patterned_.load(std::memory_order_acquire) ||
      !korvex::agent::config::GetConfig()->TraceHttpcNormalizeEnabled) {
    return std::string(url);
  }
  return table_.load()->Normalize(url);
}

void URLPatternDetector::Run() {
  (void)korvex::util::logutil::Guard("KX10601", [&] { addUrlList(); });
}

void URLPatternDetector::addUrlList() {
  std::lock_guard lock(lock_);
  const std::string urls = korvex::agent::config::GetConfig()->TraceHttpcNormalizeUrls;
  const int32_t hash = korvex::baselib::util::hash::HashStr(urls);
  // An unchanged list ends here and leaves the current table in use. There is no time spacing as
  // in Build: a list with a new hash is built at once.
  if (hash == oldHash_) return;
  auto table = NewHttpcTable();
  for (const std::string& item : ListItems(urls)) {
    // Entries without a brace are inserted like the others here, whereas Build passes them to
    // Keep.
    if (!item.empty()) table->Insert(item);
  }
  const bool patterned = table->Patterned();
  table_.store(std::move(table));
  patterned_.store(patterned, std::memory_order_release);
  oldHash_ = hash;
}

ServiceURLPatternDetector& GetInstanceServiceURLPatternDetector() {
  return korvex::lang::conf::ObservedSingleton<ServiceURLPatternDetector>(
      "ServiceURLPatternDetector");
}

URLPatternDetector& GetInstanceURLPatternDetector() {
  return korvex::lang::conf::ObservedSingleton<URLPatternDetector>("URLPatternDetector");
}

}  // namespace korvex::agent::trace
