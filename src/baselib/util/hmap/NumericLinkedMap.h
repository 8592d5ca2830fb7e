#pragma once

// What IntIntLinkedMap, LongLongLinkedMap and LongFloatLinkedMap share: number keys, whose bucket
// is the key sign-extended and read as unsigned (-1 lands in bucket 78 of 101), results that are
// plain numbers (NONE for no value, 0 at the ends of an empty map), enumerators that yield entries
// through NextElement, and the binary form
//   count (decimal) | count x (key (decimal), value (decimal, or 4-byte float))
// in order, with no header or terminator.
// Traits name the enumerator: `using Enumer` made as Enumer(cursor, is_key, none).

#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/util/hmap/Any.h"
#include "baselib/util/hmap/Enumeration.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/NumberLinkedMap.h"

namespace korvex::baselib::util::hmap {

template <class K, class V>
struct NumericTraits {
  using Key = K;
  using LookupKey = K;

  static uint64_t BucketHash(K k) { return static_cast<uint64_t>(static_cast<int64_t>(k)); }
  // key XOR value, the integers widened with their sign, a float as its 32 IEEE bits.
  static uint64_t EntryHash(K k, V v) {
    if constexpr (std::is_floating_point_v<V>) {
      return static_cast<uint64_t>(k) ^ std::bit_cast<uint32_t>(v);
    } else {
      return static_cast<uint64_t>(static_cast<int64_t>(k)) ^
             static_cast<uint64_t>(static_cast<int64_t>(v));
    }
  }
  static bool Same(K a, K b) { return a == b; }
  static std::string KeyText(K k) { return std::to_string(k); }
};

/// The walk shared by the numeric enumerators: NextElement yields the entry itself and null past
/// the end, without moving.
template <class Entry>
class NumericEnumerBase : public Enumeration<std::shared_ptr<Entry>> {
 public:
  using Stored = typename Entry::Stored;

  bool HasMoreElements() override { return cursor_.HasMore(); }
  Any<std::shared_ptr<Entry>> NextElement() override {
    if (!cursor_.HasMore()) return Any<std::shared_ptr<Entry>>::Null();
    return Any<std::shared_ptr<Entry>>::Of(cursor_.Next());
  }

 protected:
  NumericEnumerBase(LinkedCursor<Entry> cursor, bool is_key, Stored none)
      : cursor_(std::move(cursor)), is_key_(is_key), none_(none) {}

  // The key or the value of the next entry; `end` past the end, without moving.
  template <class T>
  T NextNumber(bool key, T end) {
    if (!cursor_.HasMore()) return end;
    if (key) return static_cast<T>(cursor_.Next()->GetKey());
    Stored value{};
    (void)cursor_.Next(&value);
    return static_cast<T>(value);
  }

  LinkedCursor<Entry> cursor_;
  const bool is_key_;
  const Stored none_;
};

template <class Derived, class Traits, class V>
class NumericLinkedMap : public NumberLinkedMap<Derived, Traits, V> {
  using Base = NumberLinkedMap<Derived, Traits, V>;

 public:
  using Key = typename Traits::Key;
  using Enumer = typename Traits::Enumer;

  // NONE when absent.
  V Remove(Key key) { return this->RemoveKey(key).value_or(this->None()); }
  // 0 on an empty map (not NONE).
  V RemoveFirst() { return this->RemoveEnd(true).value_or(V{0}); }
  V RemoveLast() { return this->RemoveEnd(false).value_or(V{0}); }
  Key GetFirstKey() const { return this->EndKey(true).value_or(Key{0}); }
  Key GetLastKey() const { return this->EndKey(false).value_or(Key{0}); }
  V GetFirstValue() const { return this->EndValue(true).value_or(V{0}); }
  V GetLastValue() const { return this->EndValue(false).value_or(V{0}); }

  Enumer Keys() const { return Enumer(this->table_.Begin(), true, this->None()); }
  Enumer Values() const { return Enumer(this->table_.Begin(), false, this->None()); }
  Enumer Entries() const { return Enumer(this->table_.Begin(), true, this->None()); }

  // Count and pairs come from one locked walk, so the form always agrees with itself.
  void ToBytes(korvex::baselib::io::DataOutputX& out) const {
    std::lock_guard lock(this->table_.mutex());
    out.WriteDecimal(this->table_.Size());
    this->table_.ForEachLocked([&](const typename Base::Entry& e) {
      out.WriteDecimal(e.GetKey());
      if constexpr (std::is_floating_point_v<V>) {
        out.WriteFloat(e.ValueLocked());
      } else {
        out.WriteDecimal(e.ValueLocked());
      }
    });
  }

  // Reads entries into this map with Put (one lock per entry): present keys take the value read
  // and keep their place. Nothing is sized from the count: each pair is read before it is stored,
  // so a forged count ends in the reader's error. 32-bit keys and values keep their low 32 bits.
  Derived& ToObject(korvex::baselib::io::DataInputX& in) {
    const int64_t n = in.ReadDecimal();
    for (int64_t i = 0; i < n; ++i) {
      const Key key = static_cast<Key>(in.ReadDecimal());
      V value;
      if constexpr (std::is_floating_point_v<V>) {
        value = in.ReadFloat();
      } else {
        value = static_cast<V>(in.ReadDecimal());
      }
      (void)this->Put(key, value);
    }
    return static_cast<Derived&>(*this);
  }

 protected:
  using Base::Base;
};

}  // namespace korvex::baselib::util::hmap
