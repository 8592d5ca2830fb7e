#pragma once

#include <cstdint>
#include <memory>

#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/StringCountLinkedMap.h"

namespace korvex::baselib::util::hmap {

using StringLongLinkedEntry = LinkedEntry<StringCountTraits, int64_t>;
using StringLongLinkedEnumer = StringCountEnumer<int64_t, std::shared_ptr<StringLongLinkedEntry>>;

/// Insertion-ordered map of texts to signed 64-bit numbers, optionally bounded; the empty text is
/// never a key. Add adds to a present key's value.
class StringLongLinkedMap final : public StringCountLinkedMap<StringLongLinkedMap, int64_t> {};

inline std::unique_ptr<StringLongLinkedMap> NewStringLongLinkedMap() {
  return std::make_unique<StringLongLinkedMap>();
}

}  // namespace korvex::baselib::util::hmap
