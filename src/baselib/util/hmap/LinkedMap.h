#pragma once

#include <cstdint>
#include <memory>

#include "baselib/util/hmap/LinkedKey.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/ObjectLinkedMap.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

struct LinkedMapTraits : LinkedKeyTraits {
  template <class E, EndRule>
  using KeyEnumer = LinkedKeyObjectEnumer<E, Any<LinkedKeyPtr>::Kind::kEmptyText>;
};

template <class V>
using LinkedMapEntry = LinkedEntry<LinkedMapTraits, std::shared_ptr<V>>;

/// Insertion-ordered map from key objects (LinkedKey) to objects (null allowed), optionally
/// bounded. A put of a new key gives the empty text; RemoveFirst/RemoveLast on an empty map the
/// integer 0; GetFirstKey/GetLastKey null; enumerators past their end the empty text.
template <class V>
class LinkedMap final : public ObjectLinkedMap<LinkedMap<V>, LinkedMapTraits, V, EmptyTextPolicy> {
  using Base = ObjectLinkedMap<LinkedMap<V>, LinkedMapTraits, V, EmptyTextPolicy>;

 public:
  LinkedMap() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  // Every caller passes (101, 0.75) or (309, 1.0); a capacity below 1 becomes 1 and a load factor
  // that is not above 0 the default, so that a map can always hold a key.
  LinkedMap(int64_t capacity, float load_factor)
      : Base(capacity < 1 ? 1 : capacity, load_factor > 0 ? load_factor : DEFAULT_LOAD_FACTOR) {}
};

template <class V>
std::unique_ptr<LinkedMap<V>> NewLinkedMapDefault() {
  return std::make_unique<LinkedMap<V>>();
}

template <class V>
std::unique_ptr<LinkedMap<V>> NewLinkedMap(int64_t capacity, float load_factor) {
  return std::make_unique<LinkedMap<V>>(capacity, load_factor);
}

}  // namespace korvex::baselib::util::hmap
