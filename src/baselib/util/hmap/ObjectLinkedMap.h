#pragma once

// What IntKeyLinkedMap, LongKeyLinkedMap and StringKeyLinkedMap share: any-value maps whose
// stored value is a std::shared_ptr<V> (null allowed). Each member names its edge results in a
// Policy:
//   static constexpr EndRule kEnd;             enumerators past their end
//   static constexpr bool kNewKeyEmptyText;    put of a new key: the empty text, else null
//   static constexpr bool kEmptyRemoveZero;    RemoveFirst/RemoveLast on an empty map: the
//                                              integer 0, else null

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "baselib/util/hmap/Any.h"
#include "baselib/util/hmap/LinkedEnumer.h"
#include "baselib/util/hmap/LinkedFamily.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

// The edges of LongKeyLinkedMap and StringKeyLinkedMap.
struct EmptyTextPolicy {
  static constexpr EndRule kEnd = EndRule::kEndValue;
  static constexpr bool kNewKeyEmptyText = true;
  static constexpr bool kEmptyRemoveZero = true;
};

template <class Derived, class Traits, class V, class Policy>
class ObjectLinkedMap : public LinkedFamily<Derived, Traits, std::shared_ptr<V>> {
  using Base = LinkedFamily<Derived, Traits, std::shared_ptr<V>>;

 public:
  using typename Base::Entry;
  using typename Base::Key;
  using typename Base::LookupKey;
  using Stored = std::shared_ptr<V>;
  using Result = Any<Stored>;
  using KeyEnumer = typename Traits::template KeyEnumer<Entry, Policy::kEnd>;
  using ValueEnumer = LinkedValueEnumer<Entry, Policy::kEnd>;
  using EntryEnumer = LinkedEntryEnumer<Entry, Policy::kEnd>;

  // Mode PUT_LAST: a present key keeps its place. Returns the previous value of a present key.
  Result Put(Key key, Stored value) { return PutMode(std::move(key), std::move(value), PUT_LAST); }
  // Mode PUT_FORCE_LAST: a present key also moves to the end.
  Result PutLast(Key key, Stored value) {
    return PutMode(std::move(key), std::move(value), PUT_FORCE_LAST);
  }
  // Mode PUT_FORCE_FIRST: a new key goes first, a present key moves to the front.
  Result PutFirst(Key key, Stored value) {
    return PutMode(std::move(key), std::move(value), PUT_FORCE_FIRST);
  }

  // Puts n entries, each a {key, value} aggregate that next() makes, as Put does, under one lock
  // taken once. next() must not use this map; what it raises ends the puts.
  template <class Next>
  void PutEach(int64_t n, Next&& next) {
    std::lock_guard lock(table_.mutex());
    for (int64_t i = 0; i < n; ++i) {
      auto [key, value] = next();
      (void)table_.PutLocked(std::move(key), std::move(value), PUT_LAST, Stored{});
    }
  }

  // PutEach for a reader: read_key() gives a key in its lookup form, valid until read_value() is
  // called, which makes that key's value.
  template <class ReadKey, class ReadValue>
  void ReadEach(int64_t n, ReadKey&& read_key, ReadValue&& read_value) {
    std::lock_guard lock(table_.mutex());
    for (int64_t i = 0; i < n; ++i) table_.PutReadLocked(read_key(), read_value);
  }

  // Holds exactly the {key, value} pairs of entries afterwards, in their order, as Clear and a
  // Put of each would leave it; a map that holds those keys already, in that order, keeps its
  // entries and takes only the values that differ. Under one lock taken once.
  template <class Range>
  void Assign(const Range& entries) {
    std::lock_guard lock(table_.mutex());
    table_.AssignLocked(entries, Stored{});
  }

  // Null when absent.
  Result Get(LookupKey key) const {
    std::lock_guard lock(table_.mutex());
    const Entry* e = table_.FindLocked(key);
    return e == nullptr ? Result::Null() : Result::Of(e->ValueLocked());
  }

  bool ContainsKey(LookupKey key) const {
    std::lock_guard lock(table_.mutex());
    return table_.FindLocked(key) != nullptr;
  }

  // The removed value, or null when absent.
  Result Remove(LookupKey key) {
    std::lock_guard lock(table_.mutex());
    auto old = table_.RemoveLocked(key, Stored{});
    return old ? Result::Of(std::move(*old)) : Result::Null();
  }

  Result RemoveFirst() { return RemoveEnd(true); }
  Result RemoveLast() { return RemoveEnd(false); }

  // 0 or the empty text on an empty map.
  Key GetFirstKey() const { return this->EndKey(true).value_or(Key{}); }
  Key GetLastKey() const { return this->EndKey(false).value_or(Key{}); }
  // Null on an empty map.
  Result GetFirstValue() const { return EndValue(true); }
  Result GetLastValue() const { return EndValue(false); }

  KeyEnumer Keys() const { return KeyEnumer(table_.Begin()); }
  ValueEnumer Values() const { return ValueEnumer(table_.Begin()); }
  EntryEnumer Entries() const { return EntryEnumer(table_.Begin()); }

 protected:
  using Base::Base;
  using Base::table_;

 private:
  Result PutMode(Key&& key, Stored value, PUT_MODE mode) {
    std::lock_guard lock(table_.mutex());
    auto old = table_.PutLocked(std::move(key), std::move(value), mode, Stored{});
    if (old) return Result::Of(std::move(*old));
    return Policy::kNewKeyEmptyText ? Result::EmptyText() : Result::Null();
  }

  Result RemoveEnd(bool first) {
    std::lock_guard lock(table_.mutex());
    Entry* e = first ? table_.FirstLocked() : table_.LastLocked();
    if (e == nullptr) return Policy::kEmptyRemoveZero ? Result::Zero() : Result::Null();
    return Result::Of(table_.RemoveEntryLocked(e, Stored{}));
  }

  Result EndValue(bool first) const {
    std::lock_guard lock(table_.mutex());
    const Entry* e = first ? table_.FirstLocked() : table_.LastLocked();
    return e == nullptr ? Result::Null() : Result::Of(e->ValueLocked());
  }
};

}  // namespace korvex::baselib::util::hmap
