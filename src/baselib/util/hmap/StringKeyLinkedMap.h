#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "baselib/util/hash/hash.h"
#include "baselib/util/hmap/LinkedEnumer.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/ObjectLinkedMap.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

struct StringKeyTraits {
  using Key = std::string;
  using LookupKey = std::string_view;
  template <class E, EndRule R>
  using KeyEnumer = LinkedStringKeyEnumer<E, R>;

  // HashStr sign-extended: a negative hash h gives 2^64 + h.
  static uint64_t BucketHash(std::string_view k) {
    return static_cast<uint64_t>(static_cast<int64_t>(korvex::baselib::util::hash::HashStr(k)));
  }
  static uint64_t EntryHash(std::string_view k) { return BucketHash(k); }
  static bool Same(std::string_view a, std::string_view b) { return a == b; }
  static std::string KeyText(const std::string& k) { return k; }
};

template <class V>
using StringKeyLinkedEntry = LinkedEntry<StringKeyTraits, std::shared_ptr<V>>;
template <class V>
using StringKeyEnumerImpl = LinkedStringKeyEnumer<StringKeyLinkedEntry<V>, EndRule::kEndValue>;

/// Insertion-ordered map from texts to objects (null allowed), optionally bounded; the empty text
/// is an ordinary key. A put of a new key gives the empty text; RemoveFirst/RemoveLast on an
/// empty map the integer 0; GetFirstKey/GetLastKey the empty text; enumerators past their end
/// give the empty text and stay there.
template <class V>
class StringKeyLinkedMap final
    : public ObjectLinkedMap<StringKeyLinkedMap<V>, StringKeyTraits, V, EmptyTextPolicy> {
  using Base = ObjectLinkedMap<StringKeyLinkedMap<V>, StringKeyTraits, V, EmptyTextPolicy>;

 public:
  StringKeyLinkedMap() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  /// A map expected to stay small: fewer buckets to allocate and clear (it still grows).
  explicit StringKeyLinkedMap(int64_t capacity) : Base(capacity, DEFAULT_LOAD_FACTOR) {}
};

template <class V>
std::unique_ptr<StringKeyLinkedMap<V>> NewStringKeyLinkedMap() {
  return std::make_unique<StringKeyLinkedMap<V>>();
}

}  // namespace korvex::baselib::util::hmap
