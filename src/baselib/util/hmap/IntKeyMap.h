#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baselib/util/hmap/Any.h"
#include "baselib/util/hmap/Enumeration.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/PlainIntEnumer.h"
#include "baselib/util/hmap/PlainTable.h"
#include "baselib/util/hmap/hmap.h"
#include "error/Error.h"

namespace korvex::baselib::util::hmap {

struct IntKeyMapTraits {
  using Key = int32_t;

  // A supplemental hash over the sign-extended key (>>> zero-filling):
  // s = (h >>> 20) ^ (h >>> 12) ^ h ^ (h >>> 7) ^ (h >>> 4), then s AND 0x7FFFFFFF. Keys below 16
  // stay, 100 gives 98, 101 gives 99, -1 gives 2147483647 (bucket 33 of 101).
  static uint64_t BucketHash(int32_t k) {
    const auto h = static_cast<uint64_t>(static_cast<int64_t>(k));
    return ((h >> 20) ^ (h >> 12) ^ h ^ (h >> 7) ^ (h >> 4)) & 0x7FFFFFFFu;
  }
  static uint64_t EntryHash(int32_t k) { return static_cast<uint64_t>(static_cast<int64_t>(k)); }
  static bool Same(int32_t a, int32_t b) { return a == b; }
  static std::string KeyText(int32_t k) { return std::to_string(k); }
};

template <class V>
using IntKeyEntry = PlainEntry<IntKeyMapTraits, std::shared_ptr<V>>;
template <class V>
using IntKeyEnumer = PlainIntEnumer<IntKeyEntry<V>>;

/// Yields the values of an IntKeyMap; past the end raises "Panic NextElement no more next".
template <class V>
class IntKeyValueEnumer final : public Enumeration<std::shared_ptr<V>> {
 public:
  explicit IntKeyValueEnumer(PlainCursor<IntKeyEntry<V>> cursor) : cursor_(std::move(cursor)) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  Any<std::shared_ptr<V>> NextElement() override {
    std::shared_ptr<V> value;
    if (cursor_.Next(&value) == nullptr) throw korvex::Error("Panic NextElement no more next");
    return Any<std::shared_ptr<V>>::Of(std::move(value));
  }

 private:
  PlainCursor<IntKeyEntry<V>> cursor_;
};

/// Unordered map of signed 32-bit keys to objects, without a maximum. Walks go from the last
/// bucket down; enumerators raise past their end.
template <class V>
class IntKeyMap final {
 public:
  using Stored = std::shared_ptr<V>;
  using Entry = IntKeyEntry<V>;
  using Result = Any<Stored>;

  // Raises "Capacity Error: %d" or "Load Count Error: %f"; a capacity of 0 becomes 1.
  IntKeyMap(int64_t capacity, float load_factor)
      : table_(CheckedCapacity(capacity, load_factor), load_factor) {}

  int64_t Size() const { return table_.Size(); }

  // Null when absent.
  Result Get(int32_t key) const {
    std::lock_guard lock(table_.mutex());
    const Entry* e = table_.FindLocked(key);
    return e == nullptr ? Result::Null() : Result::Of(e->ValueLocked());
  }
  bool ContainsKey(int32_t key) const {
    std::lock_guard lock(table_.mutex());
    return table_.FindLocked(key) != nullptr;
  }
  // False for null; otherwise true when some value equals it (the type's equality).
  bool ContainsValue(const Stored& value) const {
    std::lock_guard lock(table_.mutex());
    if (value == nullptr) return false;
    bool found = false;
    table_.ForEachLocked(
        [&](const Entry& e) { found = found || ValuesEqual(e.ValueLocked(), value); });
    return found;
  }

  // The previous value of a present key; null for a new key.
  Result Put(int32_t key, Stored value) {
    std::lock_guard lock(table_.mutex());
    if (Entry* e = table_.FindLocked(key))
      return Result::Of(table_.ReplaceLocked(*e, std::move(value)));
    (void)table_.InsertLocked(key, std::move(value));
    return Result::Null();
  }

  // Every entry of `other`, in its walk order, put into this map; null changes nothing.
  void PutAll(const IntKeyMap* other) {
    if (other == nullptr) return;
    auto entries = other->Entries();
    while (entries.HasMoreElements()) {
      auto e = entries.NextElement().Get();
      (void)Put(e->GetKey(), e->GetValue());
    }
  }

  // The removed value (the entry keeps null), or null when absent.
  Result Remove(int32_t key) {
    std::lock_guard lock(table_.mutex());
    auto old = table_.RemoveLocked(key, Stored{});
    return old ? Result::Of(std::move(*old)) : Result::Null();
  }

  void Clear() {
    std::lock_guard lock(table_.mutex());
    table_.ClearLocked();
  }

  // Calls head(count) and then each(LockedEntry) for every entry in walk order, all under the
  // lock, so that the count and the entries agree. Neither may call back into this map.
  template <class Head, class Each>
  void Visit(Head&& head, Each&& each) const {
    std::lock_guard lock(table_.mutex());
    head(table_.Size());
    table_.ForEachLocked([&](const Entry& e) { each(LockedEntry<Entry>(e)); });
  }

  IntKeyEnumer<V> Keys() const {
    return IntKeyEnumer<V>(table_.Begin(), ELEMENT_TYPE_KEYS, "Panic NextElement no more next",
                           "Panic NextInt no more next");
  }
  IntKeyValueEnumer<V> Values() const { return IntKeyValueEnumer<V>(table_.Begin()); }
  PlainEntryEnumer<Entry> Entries() const {
    return PlainEntryEnumer<Entry>(table_.Begin(), "Panic NextElement no more next");
  }

  std::vector<int32_t> KeyArray() const {
    std::lock_guard lock(table_.mutex());
    std::vector<int32_t> keys;
    keys.reserve(static_cast<size_t>(table_.Size()));
    table_.ForEachLocked([&](const Entry& e) { keys.push_back(e.GetKey()); });
    return keys;
  }

  // "{k=v, ...}" in walk order.
  std::string ToString() const {
    std::lock_guard lock(table_.mutex());
    return table_.TextLocked();
  }
  // "{\n", then "\tk=v\n" per entry, then "}".
  std::string ToFormatString() const {
    std::lock_guard lock(table_.mutex());
    return table_.TextLocked(true);
  }

  int64_t BucketCount() const {
    std::lock_guard lock(table_.mutex());
    return table_.BucketCountLocked();
  }

 private:
  PlainTable<IntKeyMapTraits, Stored> table_;
};

/// Null when the arguments are rejected (or the table cannot be allocated); nothing is logged.
template <class V>
std::unique_ptr<IntKeyMap<V>> NewIntKeyMap(int64_t capacity, float load_factor) {
  try {
    return std::make_unique<IntKeyMap<V>>(capacity, load_factor);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace korvex::baselib::util::hmap
