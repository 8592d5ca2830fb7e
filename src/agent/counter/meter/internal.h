#pragma once

// What the meters share: the per-key tables and their find-or-make step.

#include <cstdint>
#include <memory>
#include <utility>

#include "baselib/util/hmap/IntKeyLinkedMap.h"

namespace korvex::agent::counter::meter::internal {

// Per-key tables of the SQL, HTTP-call and status meters: 117 buckets at load factor 1.0, the
// 108th key of a cycle evicting the oldest.
inline constexpr int64_t KEY_TABLE_BUCKETS = 117;
inline constexpr float KEY_TABLE_LOAD = 1.0f;
inline constexpr int64_t KEY_TABLE_MAX = 107;

template <class B>
std::unique_ptr<korvex::baselib::util::hmap::IntKeyLinkedMap<B>> NewKeyTable() {
  auto t = std::make_unique<korvex::baselib::util::hmap::IntKeyLinkedMap<B>>(KEY_TABLE_BUCKETS,
                                                                             KEY_TABLE_LOAD);
  t->SetMax(KEY_TABLE_MAX);
  return t;
}

// The value of key, made and put last when missing or empty; a new key in a full table evicts
// the oldest entry. Allocates only for a new key.
template <class V, class Table, class Key, class MakeKey>
V& Entry(Table& table, const Key& key, MakeKey make_key) {
  auto found = table.Get(key);
  if (found.HasValue() && found.Get() != nullptr) return *found.Get();
  auto made = std::make_shared<V>();
  V& ref = *made;
  (void)table.Put(make_key(), std::move(made));
  return ref;
}

template <class V>
V& Entry(korvex::baselib::util::hmap::IntKeyLinkedMap<V>& table, int32_t key) {
  return Entry<V>(table, key, [key] { return key; });
}

}  // namespace korvex::agent::counter::meter::internal
