#pragma once

// The operations that the members built on LinkedTable after the any-value maps have in common:
// the numeric and counting maps (NumberLinkedMap.h) and the linked sets (LinkedSetBase.h). The
// member's "cleared" value is what a removed entry keeps: NONE for numbers, nothing for sets.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "baselib/util/hmap/LinkedTable.h"

namespace korvex::baselib::util::hmap {

template <class Derived, class Traits, class Stored>
class LinkedFamily {
 public:
  using Key = typename Traits::Key;
  using LookupKey = typename Traits::LookupKey;
  using Entry = LinkedEntry<Traits, Stored>;

  LinkedFamily(const LinkedFamily&) = delete;
  LinkedFamily& operator=(const LinkedFamily&) = delete;

  // The keys in order, taken under the lock.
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

  // "{e1, e2}" of the entries' texts in order; "{}" when empty.
  std::string ToString() const {
    std::lock_guard lock(table_.mutex());
    std::string out = "{";
    bool first = true;
    table_.ForEachLocked([&](const Entry& e) {
      if (!first) out += ", ";
      first = false;
      out += e.ToString();
    });
    out += '}';
    return out;
  }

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

  Stored Cleared() const { return cleared_.load(std::memory_order_relaxed); }
  void SetCleared(Stored v) { cleared_.store(v, std::memory_order_relaxed); }

  // The key of the first (last) entry; nullopt on an empty map.
  std::optional<Key> EndKey(bool first) const {
    std::lock_guard lock(table_.mutex());
    const Entry* e = first ? table_.FirstLocked() : table_.LastLocked();
    if (e == nullptr) return std::nullopt;
    return e->GetKey();
  }

  LinkedTable<Traits, Stored> table_;

 private:
  std::atomic<Stored> cleared_{};
};

}  // namespace korvex::baselib::util::hmap
