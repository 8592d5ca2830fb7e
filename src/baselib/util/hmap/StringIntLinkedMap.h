#pragma once

#include <cstdint>
#include <memory>

#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/StringCountLinkedMap.h"

namespace korvex::baselib::util::hmap {

using StringIntLinkedEntry = LinkedEntry<StringCountTraits, int32_t>;
using StringIntLinkedEnumer = StringCountEnumer<int32_t, std::shared_ptr<StringIntLinkedEntry>>;

/// Insertion-ordered map of texts to signed 32-bit counters, optionally bounded; the empty text is
/// never a key. Add adds to a present key's value.
class StringIntLinkedMap final : public StringCountLinkedMap<StringIntLinkedMap, int32_t> {};

inline std::unique_ptr<StringIntLinkedMap> NewStringIntLinkedMap() {
  return std::make_unique<StringIntLinkedMap>();
}

}  // namespace korvex::baselib::util::hmap
