#include "agent/data/TextCaches.h"

#include <atomic>

#include "baselib/lang/pack/pack.h"

namespace korvex::agent::data {

namespace {

namespace pack = korvex::baselib::lang::pack;

struct Kind {
  uint8_t kind;
  int64_t max;
};

// The kinds with a set of their own, by set index; every other kind shares the last set.
constexpr std::array<Kind, 16> kOwn = {{
    {pack::TEXT_SERVICE, 2000},
    {pack::TEXT_SQL, 2000},
    {pack::TEXT_DB_URL, 1000},
    {pack::TEXT_HTTPC_URL, 2000},
    {pack::TEXT_ERROR, 1000},
    {pack::TEXT_METHOD, 5000},
    {pack::TEXT_STACK_ELEMENTS, 20000},
    {pack::TEXT_REFERER, 1000},
    {pack::TEXT_USER_AGENT, 2000},
    {pack::TEXT_HTTPC_HOST, 2000},
    {pack::TEXT_MESSAGE, 2000},
    {pack::TEXT_LOGIN, 1000},
    {pack::TEXT_SQL_PARAM, 1000},
    {pack::TEXT_HTTP_DOMAIN, 1000},
    {pack::TEXT_MTRACE_SPEC, 1000},
    {pack::TEXT_MTRACE_CALLER_URL, 1000},
}};
constexpr int64_t kSharedMax = 1000;

// Epochs are drawn from one count for every set of every instance, so that no two are equal.
uint64_t NextEpoch() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

TextCaches::TextCaches() {
  static_assert(kOwn.size() + 1 == kSets);
  index_.fill(kOwn.size());
  for (size_t i = 0; i < kOwn.size(); i++) {
    index_[kOwn[i].kind] = static_cast<uint8_t>(i);
    sets_[i].SetMax(kOwn[i].max);
  }
  sets_[kOwn.size()].SetMax(kSharedMax);
  for (auto& e : epochs_) e.store(NextEpoch(), std::memory_order_relaxed);
}

korvex::baselib::util::hmap::IntLinkedSet& TextCaches::Select(uint8_t kind) {
  return sets_[index_[kind]];
}

bool TextCaches::Add(uint8_t kind, int32_t hash) {
  if (!Select(kind).Put(hash).IsNull()) return false;
  Changed(kind);
  return true;
}

void TextCaches::Remove(uint8_t kind, int32_t hash) {
  (void)Select(kind).Remove(hash);
  Changed(kind);
}

void TextCaches::Clear() {
  for (auto& s : sets_) s.Clear();
  for (auto& e : epochs_) e.store(NextEpoch(), std::memory_order_release);
}

void TextCaches::Changed(uint8_t kind) {
  epochs_[index_[kind]].store(NextEpoch(), std::memory_order_release);
}

}  // namespace korvex::agent::data
