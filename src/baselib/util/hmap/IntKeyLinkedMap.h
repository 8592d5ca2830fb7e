#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "baselib/util/hmap/Any.h"
#include "baselib/util/hmap/IntLinkedSet.h"
#include "baselib/util/hmap/LinkedEnumer.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/ObjectLinkedMap.h"
#include "baselib/util/hmap/hmap.h"
#include "error/Error.h"

namespace korvex::baselib::util::hmap {

struct IntKeyTraits {
  using Key = int32_t;
  using LookupKey = int32_t;
  template <class E, EndRule R>
  using KeyEnumer = LinkedIntKeyEnumer<E, R>;

  // The sign bit cleared, so -1 and 2147483647 share a bucket.
  static uint64_t BucketHash(int32_t k) { return static_cast<uint32_t>(k) & 0x7FFFFFFFu; }
  static uint64_t EntryHash(int32_t k) { return static_cast<uint32_t>(k ^ (k >> 31)); }
  static bool Same(int32_t a, int32_t b) { return a == b; }
  static std::string KeyText(int32_t k) { return std::to_string(k); }
};

struct IntKeyPolicy {
  static constexpr EndRule kEnd = EndRule::kRaise;
  static constexpr bool kNewKeyEmptyText = false;
  static constexpr bool kEmptyRemoveZero = false;
};

template <class V>
using IntKeyLinkedEntry = LinkedEntry<IntKeyTraits, std::shared_ptr<V>>;
template <class V>
using IntKeyLinkedEnumer = LinkedIntKeyEnumer<IntKeyLinkedEntry<V>, EndRule::kRaise>;

/// Insertion-ordered map from signed 32-bit keys to objects (null allowed), optionally bounded,
/// with the least-recently-used read. Operations lock; sizes do not, and enumerators lock a step
/// at a time.
/// A put of a new key and RemoveFirst/RemoveLast on an empty map give null; enumerators raise
/// "no more next" past their end.
template <class V>
class IntKeyLinkedMap final
    : public ObjectLinkedMap<IntKeyLinkedMap<V>, IntKeyTraits, V, IntKeyPolicy> {
  using Base = ObjectLinkedMap<IntKeyLinkedMap<V>, IntKeyTraits, V, IntKeyPolicy>;

 public:
  using typename Base::Entry;
  using typename Base::Result;
  using typename Base::Stored;

  IntKeyLinkedMap() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  // Raises "Capacity Error: %d" for a negative capacity, "Load Count Error: %f" for a load factor
  // that is not above 0; a capacity of 0 becomes 1.
  IntKeyLinkedMap(int64_t capacity, float load_factor)
      : Base(CheckedCapacity(capacity, load_factor), load_factor) {}

  // As Get, and a found entry moves to the end, so the first entry is the least recently used.
  Result GetLRU(int32_t key) {
    std::lock_guard lock(this->table_.mutex());
    Entry* e = this->table_.FindLocked(key);
    if (e == nullptr) return Result::Null();
    this->table_.MoveByModeLocked(e, PUT_FORCE_LAST);
    return Result::Of(e->ValueLocked());
  }

  // True when some entry's value equals `value` (same type, the type's equality), buckets from
  // the last down. Raises "Value is Nil" for null.
  bool ContainsValue(const Stored& value) const {
    if (value == nullptr) throw korvex::Error("Value is Nil");
    std::lock_guard lock(this->table_.mutex());
    return this->table_.AnyInBucketsLocked(
        [&](const Entry& e) { return ValuesEqual(e.ValueLocked(), value); });
  }

  typename Base::ValueEnumer ValueIterator() const { return this->Values(); }

  // The keys in reverse order (each inserted at the front).
  std::list<int32_t> ToKeySet() const {
    std::list<int32_t> keys;
    std::lock_guard lock(this->table_.mutex());
    this->table_.ForEachLocked([&](const Entry& e) { keys.push_front(e.GetKey()); });
    return keys;
  }

  // As ToString, each entry's text followed by a line feed.
  std::string ToFormatString() const { return this->Text(true); }

  // A new IntLinkedSet of the keys, put in the map's order by a walk, which takes the lock a step
  // at a time: keys put or removed meanwhile may be missed.
  std::unique_ptr<IntLinkedSet> GetKeySet() const {
    auto set = NewIntLinkedSet();
    auto keys = this->Keys();
    while (keys.HasMoreElements()) (void)set->Put(keys.NextInt());
    return set;
  }
};

/// Null when the arguments are rejected (or the table cannot be allocated); nothing is logged.
template <class V>
std::unique_ptr<IntKeyLinkedMap<V>> NewIntKeyLinkedMap(int64_t capacity, float load_factor) {
  try {
    return std::make_unique<IntKeyLinkedMap<V>>(capacity, load_factor);
  } catch (...) {
    return nullptr;
  }
}

template <class V>
std::unique_ptr<IntKeyLinkedMap<V>> NewIntKeyLinkedMapDefault() {
  return std::make_unique<IntKeyLinkedMap<V>>();
}

}  // namespace korvex::baselib::util::hmap
