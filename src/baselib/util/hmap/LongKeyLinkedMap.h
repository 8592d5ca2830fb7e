#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "baselib/util/hmap/LinkedEnumer.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/ObjectLinkedMap.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

struct LongKeyTraits {
  using Key = int64_t;
  using LookupKey = int64_t;
  template <class E, EndRule R>
  using KeyEnumer = LinkedLongKeyEnumer<E, R>;

  // key XOR (key >> 32 with sign): -1 and 0 both give 0.
  static uint64_t BucketHash(int64_t k) { return static_cast<uint64_t>(k ^ (k >> 32)); }
  static uint64_t EntryHash(int64_t k) { return BucketHash(k); }
  static bool Same(int64_t a, int64_t b) { return a == b; }
  static std::string KeyText(int64_t k) { return std::to_string(k); }
};

template <class V>
using LongKeyLinkedEntry = LinkedEntry<LongKeyTraits, std::shared_ptr<V>>;
template <class V>
using LongKeyEnumerImpl = LinkedLongKeyEnumer<LongKeyLinkedEntry<V>, EndRule::kEndValue>;

/// Insertion-ordered map from signed 64-bit keys to objects (null allowed), optionally bounded.
/// A put of a new key gives the empty text; RemoveFirst/RemoveLast on an empty map the integer 0;
/// enumerators past their end give 0 or the empty text and stay there.
template <class V>
class LongKeyLinkedMap final
    : public ObjectLinkedMap<LongKeyLinkedMap<V>, LongKeyTraits, V, EmptyTextPolicy> {
  using Base = ObjectLinkedMap<LongKeyLinkedMap<V>, LongKeyTraits, V, EmptyTextPolicy>;

 public:
  LongKeyLinkedMap() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  // Capacities come from the configuration: below 1 it becomes 1, and a load factor that is not
  // above 0 (which would grow the table at every put) becomes the default.
  LongKeyLinkedMap(int64_t capacity, float load_factor)
      : Base(capacity < 1 ? 1 : capacity, load_factor > 0 ? load_factor : DEFAULT_LOAD_FACTOR) {}
};

template <class V>
std::unique_ptr<LongKeyLinkedMap<V>> NewLongKeyLinkedMap(int64_t capacity, float load_factor) {
  return std::make_unique<LongKeyLinkedMap<V>>(capacity, load_factor);
}

template <class V>
std::unique_ptr<LongKeyLinkedMap<V>> NewLongKeyLinkedMapDefault() {
  return std::make_unique<LongKeyLinkedMap<V>>();
}

}  // namespace korvex::baselib::util::hmap
