#pragma once

#include <memory>

#include "baselib/util/hmap/LinkedKey.h"
#include "baselib/util/hmap/LinkedSetBase.h"

namespace korvex::baselib::util::hmap {

struct LinkedSetTraits : LinkedKeyTraits {
  template <class E>
  using SetEnumer = LinkedKeyObjectEnumer<E, Any<LinkedKeyPtr>::Kind::kNull>;
};

using LinkedSetry = LinkedEntry<LinkedSetTraits, NoValue>;
using EnumerSetImpl = LinkedKeyObjectEnumer<LinkedSetry, Any<LinkedKeyPtr>::Kind::kNull>;

/// Insertion-ordered set of key objects (LinkedKey), optionally bounded. Keys that are Equals are
/// one member, the first object put staying stored. GetFirst/GetLast give null on an empty set,
/// the enumerator null past its end.
class LinkedSet final : public LinkedSetBase<LinkedSet, LinkedSetTraits> {};

inline std::unique_ptr<LinkedSet> NewLinkedSet() { return std::make_unique<LinkedSet>(); }

}  // namespace korvex::baselib::util::hmap
