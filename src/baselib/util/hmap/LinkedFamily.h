#pragma once

// The operations that every member built on LinkedTable has in common: the maps of objects
// (ObjectLinkedMap.h), the numeric and counting maps (NumberLinkedMap.h) and the linked sets
// (LinkedSetBase.h). The member's "cleared" value is what a removed entry keeps: null for objects,
// NONE for numbers, nothing for sets.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "baselib/util/hmap/LinkedTable.h"

namespace korvex::baselib::util::hmap {

template <class Derived, class Traits, class Stored>
class LinkedFamily {
  // Only a number map has a NONE of its own; objects clear to null and sets to nothing.
  static constexpr bool kSettableCleared = std::is_arithmetic_v<Stored>;

 public:
  using Key = typename Traits::Key;
  using LookupKey = typename Traits::LookupKey;
  using Entry = LinkedEntry<Traits, Stored>;

  LinkedFamily(const LinkedFamily&) = delete;
  LinkedFamily& operator=(const LinkedFamily&) = delete;

  // A consistent copy of the keys in order, taken under the lock.
  std::vector<Key> KeyArray() const {
    std::lock_guard lock(table_.mutex());
    std::vector<Key> keys;
    keys.reserve(static_cast<size_t>(table_.Size()));
    table_.ForEachLocked([&](const Entry& e) { keys.push_back(e.GetKey()); });
    return keys;
  }

  int64_t Size() const { return table_.Size(); }
  bool IsEmpty() const { return table_.Size() == 0; }
  bool IsFull() const { return table_.IsFull(); }
  // Evicts nothing by itself: a lowered maximum takes effect at the next put of a new key.
  Derived& SetMax(int64_t max) {
    table_.SetMax(max);
    return static_cast<Derived&>(*this);
  }

  // The bucket count and the threshold stay.
  void Clear() {
    std::lock_guard lock(table_.mutex());
    table_.ClearLocked();
  }

  // less(a, b) is true when key a goes before key b; values play no part. Entries are made anew;
  // the sort is not stable.
  template <class Less>
  void Sort(Less&& less) {
    std::lock_guard lock(table_.mutex());
    table_.SortLocked(std::forward<Less>(less), Cleared());
  }

  // Calls head(count) and then each(LockedEntry) for every entry in order, all under the lock, so
  // that the count and the entries agree. Neither may call back into this map.
  template <class Head, class Each>
  void Visit(Head&& head, Each&& each) const {
    std::lock_guard lock(table_.mutex());
    head(table_.Size());
    table_.ForEachLocked([&](const Entry& e) { each(LockedEntry<Entry>(e)); });
  }

  // "{e1, e2}" of the entries' texts in order ("k=v" in maps, the key in sets); "{}" when empty.
  std::string ToString() const { return Text(false); }

  // Diagnostics of the table layout.
  int64_t BucketCount() const {
    std::lock_guard lock(table_.mutex());
    return table_.BucketCountLocked();
  }
  int64_t Threshold() const {
    std::lock_guard lock(table_.mutex());
    return table_.ThresholdLocked();
  }

 protected:
  LinkedFamily(int64_t capacity, float load_factor) : table_(capacity, load_factor) {}
  ~LinkedFamily() = default;

  Stored Cleared() const {
    if constexpr (kSettableCleared) {
      return cleared_.load(std::memory_order_relaxed);
    } else {
      return Stored{};
    }
  }
  void SetCleared(Stored v) requires kSettableCleared {
    cleared_.store(v, std::memory_order_relaxed);
  }

  // With `line_ends` every entry's text is followed by a line feed.
  std::string Text(bool line_ends) const {
    std::lock_guard lock(table_.mutex());
    std::string out = "{";
    bool first = true;
    table_.ForEachLocked([&](const Entry& e) {
      if (!first) out += ", ";
      first = false;
      out += e.TextLocked();
      if (line_ends) out += '\n';
    });
    out += '}';
    return out;
  }

  // The key of the first (last) entry; nullopt on an empty map.
  std::optional<Key> EndKey(bool first) const {
    std::lock_guard lock(table_.mutex());
    const Entry* e = first ? table_.FirstLocked() : table_.LastLocked();
    if (e == nullptr) return std::nullopt;
    return e->GetKey();
  }

  LinkedTable<Traits, Stored> table_;

 private:
  struct FixedCleared {};

  [[no_unique_address]] std::conditional_t<kSettableCleared, std::atomic<Stored>, FixedCleared>
      cleared_{};
};

}  // namespace korvex::baselib::util::hmap
