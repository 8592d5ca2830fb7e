#pragma once

#include <cstdint>
#include <memory>

#include "baselib/util/hmap/LongEnumer.h"
#include "baselib/util/hmap/NumericLinkedMap.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

class LongLongLinkedEnumer;

struct LongLongTraits : NumericTraits<int64_t, int64_t> {
  using Enumer = LongLongLinkedEnumer;
};

using LongLongLinkedEntry = LinkedEntry<LongLongTraits, int64_t>;

/// NextLong yields keys (Keys) or values (Values), 0 past the end; NextElement yields entries.
class LongLongLinkedEnumer final : public NumericEnumerBase<LongLongLinkedEntry>,
                                   public LongEnumer {
 public:
  LongLongLinkedEnumer(LinkedCursor<LongLongLinkedEntry> cursor, bool is_key, int64_t none)
      : NumericEnumerBase(std::move(cursor), is_key, none) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  int64_t NextLong() override { return NextNumber<int64_t>(is_key_, 0); }
};

/// Insertion-ordered map of signed 64-bit keys to signed 64-bit values, optionally bounded, with a
/// settable NONE.
class LongLongLinkedMap final
    : public NumericLinkedMap<LongLongLinkedMap, LongLongTraits, int64_t> {
 public:
  LongLongLinkedMap() : NumericLinkedMap(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  // Raises "Capacity Error: %d" or "Load Count Error: %f"; a capacity of 0 becomes 1.
  LongLongLinkedMap(int64_t capacity, float load_factor)
      : NumericLinkedMap(CheckedCapacity(capacity, load_factor), load_factor) {}

  // The result for no value from now on; entries removed earlier keep the NONE they were given.
  LongLongLinkedMap& SetNullValue(int64_t none) {
    StoreNone(none);
    return *this;
  }
};

/// Null when the arguments are rejected (or the table cannot be allocated); nothing is logged.
inline std::unique_ptr<LongLongLinkedMap> NewLongLongLinkedMap(int64_t capacity,
                                                               float load_factor) {
  try {
    return std::make_unique<LongLongLinkedMap>(capacity, load_factor);
  } catch (...) {
    return nullptr;
  }
}

inline std::unique_ptr<LongLongLinkedMap> NewLongLongLinkedMapDefault() {
  return NewLongLongLinkedMap(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR);
}

}  // namespace korvex::baselib::util::hmap
