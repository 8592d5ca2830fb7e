#pragma once

// What StringIntLinkedMap and StringLongLinkedMap share: text keys hashed as StringKeyLinkedMap
// hashes them, the empty text never stored, NONE for no value, and removal and end results handed
// out as any values holding the number.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "baselib/util/hmap/Any.h"
#include "baselib/util/hmap/Enumeration.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/NumberLinkedMap.h"
#include "baselib/util/hmap/StringEnumer.h"
#include "baselib/util/hmap/StringKeyLinkedMap.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

struct StringCountTraits : StringKeyTraits {
  // The empty text is refused by every put and add.
  static bool Refuses(std::string_view k) { return k.empty(); }
};

/// Walks a text-to-number map. NextElement yields `Elem`: the value (an enumerator made by Values)
/// or the entry (made by Keys or Entries), null past the end.
/// NextString yields keys (the empty text past the end), NextInt/NextLong values (0 past the end);
/// none of them moves past the end.
template <class V, class Elem>
class StringCountEnumer final : public Enumeration<Elem>, public StringEnumer {
 public:
  using Entry = LinkedEntry<StringCountTraits, V>;

  StringCountEnumer(LinkedCursor<Entry> cursor, int64_t type, bool is_entry)
      : cursor_(std::move(cursor)), Type(type), isEntry(is_entry) {}

  bool HasMoreElements() override { return cursor_.HasMore(); }
  Any<Elem> NextElement() override {
    if (!cursor_.HasMore()) return Any<Elem>::Null();
    if constexpr (std::is_same_v<Elem, V>) {
      return Any<Elem>::Of(NextValue());
    } else {
      return Any<Elem>::Of(cursor_.Next());
    }
  }
  std::string NextString() override { return cursor_.HasMore() ? cursor_.Next()->GetKey() : ""; }
  int32_t NextInt() requires std::is_same_v<V, int32_t> { return NextValue(); }
  int64_t NextLong() requires std::is_same_v<V, int64_t> { return NextValue(); }

 private:
  V NextValue() {
    V value{0};
    if (cursor_.HasMore()) (void)cursor_.Next(&value);
    return value;
  }

  LinkedCursor<Entry> cursor_;

 public:
  const int64_t Type;  // 0 (Keys), ELEMENT_TYPE_VALUES or ELEMENT_TYPE_ENTRIES
  const bool isEntry;
};

template <class Derived, class V>
class StringCountLinkedMap : public NumberLinkedMap<Derived, StringCountTraits, V> {
  using Base = NumberLinkedMap<Derived, StringCountTraits, V>;

 public:
  using Entry = LinkedEntry<StringCountTraits, V>;
  using Result = Any<V>;
  using KeyEnumer = StringCountEnumer<V, std::shared_ptr<Entry>>;
  using ValueEnumer = StringCountEnumer<V, V>;
  using EntryEnumer = KeyEnumer;

  // The result for no value from now on; entries removed earlier keep the NONE they were given.
  Derived& SetNullValue(V none) {
    this->StoreNone(none);
    return static_cast<Derived&>(*this);
  }

  // The removed value, or NONE when absent, as a value.
  Result Remove(std::string_view key) {
    return Result::Of(this->RemoveKey(key).value_or(this->None()));
  }
  // NONE as a value on an empty map.
  Result RemoveFirst() { return Result::Of(this->RemoveEnd(true).value_or(this->None())); }
  Result RemoveLast() { return Result::Of(this->RemoveEnd(false).value_or(this->None())); }
  // The empty text on an empty map.
  std::string GetFirstKey() const { return this->EndKey(true).value_or(std::string()); }
  std::string GetLastKey() const { return this->EndKey(false).value_or(std::string()); }
  // NONE as a value on an empty map.
  Result GetFirstValue() const { return Result::Of(this->EndValue(true).value_or(this->None())); }
  Result GetLastValue() const { return Result::Of(this->EndValue(false).value_or(this->None())); }

  KeyEnumer Keys() const { return KeyEnumer(this->table_.Begin(), 0, false); }
  ValueEnumer Values() const {
    return ValueEnumer(this->table_.Begin(), ELEMENT_TYPE_VALUES, false);
  }
  EntryEnumer Entries() const {
    return EntryEnumer(this->table_.Begin(), ELEMENT_TYPE_ENTRIES, true);
  }

 protected:
  StringCountLinkedMap() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
};

}  // namespace korvex::baselib::util::hmap
