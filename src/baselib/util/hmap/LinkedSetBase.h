#pragma once

// What LinkedSet and IntLinkedSet share: the linked table with no value in its entries. Put and
// Remove answer with the key (a present key, a removed key) or null (a new key, an absent key).
// The traits name the set's key enumerator: `template <class E> using SetEnumer`.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "baselib/util/hmap/Any.h"
#include "baselib/util/hmap/LinkedFamily.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

template <class Derived, class Traits>
class LinkedSetBase : public LinkedFamily<Derived, Traits, NoValue> {
  using Base = LinkedFamily<Derived, Traits, NoValue>;

 public:
  using typename Base::Entry;
  using typename Base::Key;
  using typename Base::LookupKey;
  using Result = Any<Key>;
  using KeyEnumer = typename Traits::template SetEnumer<Entry>;

  // Mode PUT_LAST. Null for a new key; the given key when an equal one is present (the stored key
  // stays, in its place).
  Result Put(Key key) { return PutMode(std::move(key), PUT_LAST); }
  // Mode PUT_FORCE_LAST: a present key also moves to the end.
  Result PutLast(Key key) { return PutMode(std::move(key), PUT_FORCE_LAST); }
  // Mode PUT_FORCE_FIRST: a new key goes first, a present key moves to the front.
  Result PutFirst(Key key) { return PutMode(std::move(key), PUT_FORCE_FIRST); }

  bool Contains(LookupKey key) const {
    std::lock_guard lock(table_.mutex());
    return table_.FindLocked(key) != nullptr;
  }

  // The given key when it was present, null otherwise.
  Result Remove(const Key& key) {
    std::lock_guard lock(table_.mutex());
    return table_.RemoveLocked(key, NoValue{}) ? Result::Of(key) : Result::Null();
  }

  // The integer 0 on an empty set, else the removed key.
  Result RemoveFirst() { return RemoveEnd(true); }
  Result RemoveLast() { return RemoveEnd(false); }

  // Null (or 0) on an empty set.
  Key GetFirst() const { return this->EndKey(true).value_or(Key{}); }
  Key GetLast() const { return this->EndKey(false).value_or(Key{}); }

  KeyEnumer Keys() const { return KeyEnumer(table_.Begin()); }

 protected:
  LinkedSetBase() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}

  using Base::table_;

 private:
  Result PutMode(Key&& key, PUT_MODE mode) {
    std::lock_guard lock(table_.mutex());
    Key given = key;
    return table_.PutLocked(std::move(key), NoValue{}, mode, NoValue{}) ? Result::Of(given)
                                                                        : Result::Null();
  }

  Result RemoveEnd(bool first) {
    std::lock_guard lock(table_.mutex());
    Entry* e = first ? table_.FirstLocked() : table_.LastLocked();
    if (e == nullptr) return Result::Zero();
    Key key = e->GetKey();
    (void)table_.RemoveEntryLocked(e, NoValue{});
    return Result::Of(std::move(key));
  }
};

}  // namespace korvex::baselib::util::hmap
