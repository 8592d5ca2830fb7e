#pragma once

#include <cstdint>
#include <memory>

#include "baselib/util/hmap/IntEnumer.h"
#include "baselib/util/hmap/NumericLinkedMap.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

class IntIntEnumer;

struct IntIntTraits : NumericTraits<int32_t, int32_t> {
  using Enumer = IntIntEnumer;
};

using IntIntLinkedEntry = LinkedEntry<IntIntTraits, int32_t>;

/// NextInt yields keys (Keys) or values (Values), 0 past the end; NextElement yields entries.
class IntIntEnumer final : public NumericEnumerBase<IntIntLinkedEntry>, public IntEnumer {
 public:
  IntIntEnumer(LinkedCursor<IntIntLinkedEntry> cursor, bool is_key, int32_t none)
      : NumericEnumerBase(std::move(cursor), is_key, none) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  int32_t NextInt() override { return NextNumber<int32_t>(is_key_, 0); }
};

/// Insertion-ordered map of signed 32-bit keys to signed 32-bit counters, optionally bounded.
/// NONE is always 0. AddNoOver counts without evicting: a full map refuses new keys.
class IntIntLinkedMap final : public NumericLinkedMap<IntIntLinkedMap, IntIntTraits, int32_t> {
 public:
  IntIntLinkedMap() : NumericLinkedMap(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}

  // As Add, but while the map is full a new key is refused: nothing is stored or evicted and NONE
  // returned, like for a new key that was stored.
  int32_t AddNoOver(int32_t key, int32_t value) { return AddNoOverMode(key, value); }
};

inline std::unique_ptr<IntIntLinkedMap> NewIntIntLinkedMap() {
  return std::make_unique<IntIntLinkedMap>();
}

}  // namespace korvex::baselib::util::hmap
