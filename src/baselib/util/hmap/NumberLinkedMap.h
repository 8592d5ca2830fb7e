#pragma once

// What the linked maps of plain numbers share (IntIntLinkedMap, LongLongLinkedMap,
// LongFloatLinkedMap, StringIntLinkedMap, StringLongLinkedMap): the value is a number, so "no
// value" (absent key, new key, a removed entry's value) is the map's NONE, and the Add family adds
// to a present key's value and returns the value it had before. Traits may refuse keys:
// `static bool Refuses(LookupKey)` (the text-keyed maps never store the empty text).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "baselib/util/hmap/LinkedFamily.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

template <class Derived, class Traits, class V>
class NumberLinkedMap : public LinkedFamily<Derived, Traits, V> {
  using Base = LinkedFamily<Derived, Traits, V>;

 public:
  using typename Base::Entry;
  using typename Base::Key;
  using typename Base::LookupKey;

  // Mode PUT_LAST: a present key keeps its place. The previous value, or NONE for a new key.
  V Put(Key key, V value) { return PutMode(std::move(key), value, PUT_LAST); }
  // Mode PUT_FORCE_LAST: a present key also moves to the end.
  V PutLast(Key key, V value) { return PutMode(std::move(key), value, PUT_FORCE_LAST); }
  // Mode PUT_FORCE_FIRST: a new key goes first, a present key moves to the front.
  V PutFirst(Key key, V value) { return PutMode(std::move(key), value, PUT_FORCE_FIRST); }

  // A present key's value becomes old + value and old is returned; a new key is stored with value
  // and NONE returned. Modes as the put family.
  V Add(Key key, V value) { return AddMode(std::move(key), value, PUT_LAST, false); }
  V AddLast(Key key, V value) { return AddMode(std::move(key), value, PUT_FORCE_LAST, false); }
  V AddFirst(Key key, V value) { return AddMode(std::move(key), value, PUT_FORCE_FIRST, false); }

  // NONE when absent.
  V Get(LookupKey key) const {
    std::lock_guard lock(table_.mutex());
    const Entry* e = table_.FindLocked(key);
    return e == nullptr ? None() : e->ValueLocked();
  }

  bool ContainsKey(LookupKey key) const {
    std::lock_guard lock(table_.mutex());
    return table_.FindLocked(key) != nullptr;
  }

  // Buckets from the last down; floats compare as floats, so NaN is never found.
  bool ContainsValue(V value) const {
    std::lock_guard lock(table_.mutex());
    return table_.AnyInBucketsLocked([&](const Entry& e) { return e.ValueLocked() == value; });
  }

 protected:
  using Base::Base;
  using Base::table_;

  V None() const { return this->Cleared(); }
  // Entries removed earlier keep the NONE they were given.
  void StoreNone(V none) { this->SetCleared(none); }

  // AddNoOver: as Add with PUT_LAST, but a new key is refused while the map is full.
  V AddNoOverMode(Key key, V value) { return AddMode(std::move(key), value, PUT_LAST, true); }

  // The removed value, or nullopt when absent; the entry keeps NONE.
  std::optional<V> RemoveKey(LookupKey key) {
    std::lock_guard lock(table_.mutex());
    return table_.RemoveLocked(key, None());
  }

  // nullopt on an empty map.
  std::optional<V> RemoveEnd(bool first) {
    std::lock_guard lock(table_.mutex());
    Entry* e = first ? table_.FirstLocked() : table_.LastLocked();
    if (e == nullptr) return std::nullopt;
    return table_.RemoveEntryLocked(e, None());
  }
  std::optional<V> EndValue(bool first) const {
    std::lock_guard lock(table_.mutex());
    const Entry* e = first ? table_.FirstLocked() : table_.LastLocked();
    if (e == nullptr) return std::nullopt;
    return e->ValueLocked();
  }

 private:
  static bool Refuses(const Key& key) {
    if constexpr (requires { Traits::Refuses(key); }) {
      return Traits::Refuses(key);
    } else {
      return false;
    }
  }

  V PutMode(Key&& key, V value, PUT_MODE mode) {
    if (Refuses(key)) return None();
    std::lock_guard lock(table_.mutex());
    return table_.PutLocked(std::move(key), value, mode, None()).value_or(None());
  }

  V AddMode(Key&& key, V value, PUT_MODE mode, bool refuse_when_full) {
    if (Refuses(key)) return None();
    std::lock_guard lock(table_.mutex());
    const uint64_t hash = Traits::BucketHash(key);
    if (Entry* e = table_.FindLocked(key, hash)) {
      const V old = std::exchange(e->ValueLocked(), WrappingSum(e->ValueLocked(), value));
      table_.MoveByModeLocked(e, mode);
      return old;
    }
    if (refuse_when_full && table_.IsFull()) return None();
    (void)table_.InsertLocked(std::move(key), hash, value, mode, None());
    return None();
  }
};

}  // namespace korvex::baselib::util::hmap
