#include "agent/data/TextCaches.h"

#include "baselib/lang/pack/pack.h"

namespace korvex::agent::data {

namespace {

namespace pack = korvex::baselib::lang::pack;

// Index of the set for a kind; the last index is the set shared by the other kinds.
constexpr size_t kShared = 16;

size_t IndexOf(uint8_t kind) {
  switch (kind) {
    case pack::TEXT_SERVICE: return 0;
    case pack::TEXT_SQL: return 1;
    case pack::TEXT_DB_URL: return 2;
    case pack::TEXT_HTTPC_URL: return 3;
    case pack::TEXT_ERROR: return 4;
    case pack::TEXT_METHOD: return 5;
    case pack::TEXT_STACK_ELEMENTS: return 6;
    case pack::TEXT_REFERER: return 7;
    case pack::TEXT_USER_AGENT: return 8;
    case pack::TEXT_HTTPC_HOST: return 9;
    case pack::TEXT_MESSAGE: return 10;
    case pack::TEXT_LOGIN: return 11;
    case pack::TEXT_SQL_PARAM: return 12;
    case pack::TEXT_HTTP_DOMAIN: return 13;
    case pack::TEXT_MTRACE_SPEC: return 14;
    case pack::TEXT_MTRACE_CALLER_URL: return 15;
    default: return kShared;
  }
}

// Maximum size of each set, by index.
constexpr std::array<int64_t, 17> kMax = {2000, 2000, 1000, 2000, 1000, 5000, 20000, 1000, 2000,
                                          2000, 2000, 1000, 1000, 1000, 1000, 1000, 1000};

}  // namespace

TextCaches::TextCaches() {
  static_assert(kMax.size() == kSets);
  for (size_t i = 0; i < kSets; i++) sets_[i].SetMax(kMax[i]);
}

korvex::baselib::util::hmap::IntLinkedSet& TextCaches::Select(uint8_t kind) {
  return sets_[IndexOf(kind)];
}

void TextCaches::Clear() {
  for (auto& s : sets_) s.Clear();
}

}  // namespace korvex::agent::data
