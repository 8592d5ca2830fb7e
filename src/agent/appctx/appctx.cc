/*
 * Names the application context of a request url in three ways: by its leading path segments, by
 * an exact path or by a listed prefix. Names come from the configured path set, whose entries are
 * a path alone or name@path. PathDefault reads the configuration on each call; PathMatch and
 * PathPrefix answer from tables that Update() rebuilds when the hash of the set changes. The new
 * table is built before the exclusive lock is taken, so Parse() is held up only for the swap.
 */
#include "agent/appctx/appctx.h"

#include <memory>
#include <mutex>

#include "agent/appctx/PathDefault.h"
#include "agent/appctx/PathMatch.h"
#include "agent/appctx/PathPrefix.h"
#include "agent/config/config.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/stringutil/stringutil.h"

namespace korvex::agent::appctx {

namespace {

namespace stringutil = korvex::baselib::util::stringutil;

// Splits an entry at its first "@" into (name, path), both trimmed; a single piece is both.
// Empty when either half is empty.
std::optional<std::pair<std::string, std::string>> NameAndPath(std::string_view entry) {
  const size_t at = entry.find('@');
  if (at == std::string_view::npos) {
    if (entry.empty()) return std::nullopt;
    return std::make_pair(std::string(entry), std::string(entry));
  }
  std::string name = stringutil::TrimEmpty(entry.substr(0, at));
  std::string path = stringutil::TrimEmpty(entry.substr(at + 1));
  if (name.empty() || path.empty()) return std::nullopt;
  return std::make_pair(std::move(name), std::move(path));
}

// The trimmed path set and its name hash, when the hash differs from `known`.
std::optional<std::string> ChangedSet(int32_t known, int32_t* hash) {
  std::string set = stringutil::TrimEmpty(korvex::agent::config::GetConfig()->AppContextPathSet);
  *hash = korvex::baselib::util::hash::HashStr(set);
  if (*hash == known) return std::nullopt;
  return set;
}

}  // namespace

// Keeps the order of ListItems and any duplicates. PathPrefix::Parse returns the first match, so
// the order decides between overlapping prefixes.
std::vector<std::string> PathSetEntries(std::string_view set) {
  std::vector<std::string> out = korvex::agent::config::ListItems(set);
  std::erase(out, std::string());
  return out;
}

std::string PathDefault::Parse(int32_t, std::string_view url) {
  if (url.empty()) return {};
  const auto conf = korvex::agent::config::GetConfig();
  std::string_view ctx = url;
  // Starts at 1 to pass the leading slash. "/shop/cart/item" gives "/shop", or "/shop/cart" at
  // depth 2; at depth 2 a url with no further slash, such as "/shop/cart", stands whole.
  const size_t first = url.find('/', 1);
  if (first != std::string_view::npos && first >= 2) {
    if (conf->AppContextPathDepth != 2) {
      ctx = url.substr(0, first);
    } else if (const size_t second = url.find('/', first + 1);
               second != std::string_view::npos && second != first + 1) {
      ctx = url.substr(0, second);
    }
  }
  if (ctx.size() > 1 && ctx.back() == '/') ctx.remove_suffix(1);
  if (conf->AppContextPathSet.empty()) return std::string(ctx);

  // With a set configured, an unlisted context gives an empty result. The entry "store@/shop"
  // turns "/shop" into "store".
  for (const std::string& entry : PathSetEntries(conf->AppContextPathSet)) {
    if (entry.find('@') == std::string::npos) {
      if (entry == ctx) return entry;
      continue;
    }
    const auto pieces = stringutil::Tokenizer(entry, "@");
    if (pieces.size() >= 2 && stringutil::TrimEmpty(pieces[1]) == ctx) {
      return stringutil::TrimEmpty(pieces[0]);
    }
  }
  return {};
}

std::string PathMatch::Parse(int32_t, std::string_view url) {
  std::shared_lock lock(mutex_);
  const auto it = urlMap_.find(std::string(url));
  return it == urlMap_.end() ? std::string() : it->second;
}

void PathMatch::Update() {
  int32_t hash = 0;
  const auto set = ChangedSet(confHash_, &hash);
  if (!set) return;
  std::unordered_map<std::string, std::string> map;
  for (const std::string& entry : PathSetEntries(*set)) {
    // emplace leaves an existing key alone, so of two entries with the same path the first gives
    // the name.
    if (auto np = NameAndPath(entry)) map.emplace(std::move(np->second), std::move(np->first));
  }
  std::unique_lock lock(mutex_);
  confHash_ = hash;
  urlMap_ = std::move(map);
}

PathPrefix::PathPrefix() : noNeedSet_(101, 0.75f), parsedSet_(101, 0.75f) {
  noNeedSet_.SetMax(10000);
  parsedSet_.SetMax(10000);
}

std::string PathPrefix::Parse(int32_t hash, std::string_view url) {
  // Held from the cache lookup to the Put, so that Update() cannot swap the list in between and
  // leave an old answer in a freshly cleared cache.
  std::shared_lock lock(mutex_);
  const bool cache = url.size() <= MAX_CACHED_URL;
  if (cache) {
    // The stored url is compared as well, since two urls can share one hash.
    if (const auto miss = noNeedSet_.Get(hash); miss.HasValue() && *miss.Get() == url) return {};
    if (const auto hit = parsedSet_.Get(hash); hit.HasValue() && hit.Get()->url == url) {
      return hit.Get()->name;
    }
  }
  for (const NameAndUrl& e : list_) {
    if (url.starts_with(e.URL)) {
      if (cache)
        (void)parsedSet_.Put(hash, std::make_shared<Answer>(Answer{std::string(url), e.Name}));
      return e.Name;
    }
  }
  if (cache) (void)noNeedSet_.Put(hash, std::make_shared<std::string>(url));
  return {};
}

void PathPrefix::Update() {
  int32_t hash = 0;
  const auto set = ChangedSet(confHash_, &hash);
  if (!set) return;
  std::vector<NameAndUrl> list;
  for (const std::string& entry : PathSetEntries(*set)) {
    if (auto np = NameAndPath(entry)) list.push_back({std::move(np->first), std::move(np->second)});
  }
  std::unique_lock lock(mutex_);
  confHash_ = hash;
  list_ = std::move(list);
  // Old misses would hide newly listed prefixes, and old hits would keep their former names.
  noNeedSet_.Clear();
  parsedSet_.Clear();
}

}  // namespace korvex::agent::appctx
