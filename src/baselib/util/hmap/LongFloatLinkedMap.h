#pragma once

#include <cstdint>
#include <memory>

#include "baselib/util/hmap/FloatEnumer.h"
#include "baselib/util/hmap/LongEnumer.h"
#include "baselib/util/hmap/NumericLinkedMap.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

class LongFloatEnumerImpl;

struct LongFloatTraits : NumericTraits<int64_t, float> {
  using Enumer = LongFloatEnumerImpl;
};

using LongFloatLinkedEntry = LinkedEntry<LongFloatTraits, float>;

/// NextLong yields keys (0 past the end), NextFloat values (NONE past the end), NextElement
/// entries, whichever of Keys, Values or Entries made it.
class LongFloatEnumerImpl final : public NumericEnumerBase<LongFloatLinkedEntry>,
                                  public LongEnumer,
                                  public FloatEnumer {
 public:
  LongFloatEnumerImpl(LinkedCursor<LongFloatLinkedEntry> cursor, bool is_key, float none)
      : NumericEnumerBase(std::move(cursor), is_key, none) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  int64_t NextLong() override { return NextNumber<int64_t>(true, 0); }
  float NextFloat() override { return NextNumber<float>(false, none_); }
};

/// Insertion-ordered map of signed 64-bit keys to float values, optionally bounded; NONE is
/// always 0. Add sums in 32-bit float arithmetic.
class LongFloatLinkedMap final
    : public NumericLinkedMap<LongFloatLinkedMap, LongFloatTraits, float> {
 public:
  LongFloatLinkedMap() : NumericLinkedMap(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
};

inline std::unique_ptr<LongFloatLinkedMap> NewLongFloatLinkedMap() {
  return std::make_unique<LongFloatLinkedMap>();
}

}  // namespace korvex::baselib::util::hmap
