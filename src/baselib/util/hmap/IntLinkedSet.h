#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "baselib/util/hmap/IntEnumer.h"
#include "baselib/util/hmap/LinkedSetBase.h"
#include "baselib/util/hmap/LinkedTable.h"

namespace korvex::baselib::util::hmap {

/// Yields the keys of an IntLinkedSet; 0 past its end, without moving.
template <class Entry>
class IntSetKeyEnumer final : public IntEnumer {
 public:
  explicit IntSetKeyEnumer(LinkedCursor<Entry> cursor) : cursor_(std::move(cursor)) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  int32_t NextInt() override { return cursor_.HasMore() ? cursor_.Next()->GetKey() : 0; }

 private:
  LinkedCursor<Entry> cursor_;
};

struct IntLinkedSetTraits {
  using Key = int32_t;
  using LookupKey = int32_t;
  template <class E>
  using SetEnumer = IntSetKeyEnumer<E>;

  // Sign-extended and read as unsigned: -1 is 2^64 - 1 (bucket 78 of 101).
  static uint64_t BucketHash(int32_t k) { return static_cast<uint64_t>(static_cast<int64_t>(k)); }
  static uint64_t EntryHash(int32_t k) { return BucketHash(k); }
  static bool Same(int32_t a, int32_t b) { return a == b; }
  static std::string KeyText(int32_t k) { return std::to_string(k); }
};

using IntLinkedSetry = LinkedEntry<IntLinkedSetTraits, NoValue>;
using IntEnumerSetImpl = IntSetKeyEnumer<IntLinkedSetry>;

/// Insertion-ordered set of signed 32-bit integers, optionally bounded. Put answers null for a
/// new key and the key for a present one (the text dictionary sends a text only on null);
/// GetFirst/GetLast give 0 on an empty set, the enumerator 0 past its end.
class IntLinkedSet final : public LinkedSetBase<IntLinkedSet, IntLinkedSetTraits> {};

inline std::unique_ptr<IntLinkedSet> NewIntLinkedSet() { return std::make_unique<IntLinkedSet>(); }

}  // namespace korvex::baselib::util::hmap
