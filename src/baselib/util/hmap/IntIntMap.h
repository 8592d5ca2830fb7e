#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/util/hmap/PlainIntEnumer.h"
#include "baselib/util/hmap/PlainTable.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

struct IntIntMapTraits {
  using Key = int32_t;

  // Sign-extended and read as unsigned: -1 and 78 share bucket 78 of 101, 101 and 0 bucket 0.
  static uint64_t BucketHash(int32_t k) { return static_cast<uint64_t>(static_cast<int64_t>(k)); }
  static uint64_t EntryHash(int32_t k, int32_t v) {
    return static_cast<uint64_t>(static_cast<int64_t>(k) ^ static_cast<int64_t>(v));
  }
  static bool Same(int32_t a, int32_t b) { return a == b; }
  static std::string KeyText(int32_t k) { return std::to_string(k); }
};

using IntIntEntry = PlainEntry<IntIntMapTraits, int32_t>;
using IntIntMapEnumer = PlainIntEnumer<IntIntEntry>;

/// Unordered map of signed 32-bit keys to signed 32-bit counts. Walks go from the last bucket
/// down. NONE (0) stands for no value; a maximum only makes IsFull true, nothing is evicted.
class IntIntMap final {
 public:
  static constexpr int32_t NONE = 0;

  IntIntMap() : IntIntMap(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  // A capacity below 1 becomes 1, a load factor that is not above 0 the default.
  IntIntMap(int64_t capacity, float load_factor)
      : table_(capacity < 1 ? 1 : capacity, load_factor > 0 ? load_factor : DEFAULT_LOAD_FACTOR) {}

  int64_t Size() const { return table_.Size(); }
  bool IsEmpty() const { return Size() == 0; }
  bool IsFull() const {
    const int64_t max = max_.load(std::memory_order_relaxed);
    return max > 0 && Size() >= max;
  }
  IntIntMap& SetMax(int64_t max) {
    max_.store(max, std::memory_order_relaxed);
    return *this;
  }

  // NONE when absent.
  int32_t Get(int32_t key) const {
    std::lock_guard lock(table_.mutex());
    const IntIntEntry* e = table_.FindLocked(key);
    return e == nullptr ? NONE : e->ValueLocked();
  }
  bool ContainsKey(int32_t key) const {
    std::lock_guard lock(table_.mutex());
    return table_.FindLocked(key) != nullptr;
  }
  bool ContainsValue(int32_t value) const {
    std::lock_guard lock(table_.mutex());
    bool found = false;
    table_.ForEachLocked([&](const IntIntEntry& e) { found = found || e.ValueLocked() == value; });
    return found;
  }

  // The previous value of a present key; NONE for a new key.
  int32_t Put(int32_t key, int32_t value) {
    std::lock_guard lock(table_.mutex());
    return PutLocked(key, value);
  }

  // A present key's value becomes previous + value (wrapping) and previous is returned; a new key
  // is stored with value, and value itself is returned.
  int32_t Add(int32_t key, int32_t value) {
    std::lock_guard lock(table_.mutex());
    if (IntIntEntry* e = table_.FindLocked(key)) {
      return table_.ReplaceLocked(*e, WrappingSum(e->ValueLocked(), value));
    }
    (void)table_.InsertLocked(key, value);
    return value;
  }

  // A present key's value becomes previous + value and the new value is returned; an absent key
  // gives 0 and is not inserted.
  int32_t AddIfExist(int32_t key, int32_t value) {
    std::lock_guard lock(table_.mutex());
    IntIntEntry* e = table_.FindLocked(key);
    if (e == nullptr) return 0;
    const int32_t sum = WrappingSum(e->ValueLocked(), value);
    e->ValueLocked() = sum;
    return sum;
  }

  // The removed value (the entry keeps NONE), or NONE when absent.
  int32_t Remove(int32_t key) {
    std::lock_guard lock(table_.mutex());
    return table_.RemoveLocked(key, NONE).value_or(NONE);
  }

  // The bucket count and the threshold stay.
  void Clear() {
    std::lock_guard lock(table_.mutex());
    table_.ClearLocked();
  }

  // Past the end NextElement raises "no more next", NextInt "no more next int".
  IntIntMapEnumer Keys() const { return Enumer(ELEMENT_TYPE_KEYS); }
  IntIntMapEnumer Values() const { return Enumer(ELEMENT_TYPE_VALUES); }
  PlainEntryEnumer<IntIntEntry> Entries() const {
    return PlainEntryEnumer<IntIntEntry>(table_.Begin(), "no more next");
  }

  std::vector<int32_t> KeyArray() const {
    return Collect([](const IntIntEntry& e) { return e.GetKey(); });
  }
  std::vector<int32_t> ValueArray() const {
    return Collect([](const IntIntEntry& e) { return e.ValueLocked(); });
  }

  // Rebuilds the table with the entries in compare's key order. Each insertion goes to the head
  // of its chain, so the walk yields a bucket's entries in the reverse of that order and the
  // bucket order stays. Entries fetched before are no longer part of the map.
  template <class Less>
  void Sort(Less&& less) {
    std::lock_guard lock(table_.mutex());
    auto entries = table_.EntriesLocked();
    std::sort(entries.begin(), entries.end(),
              [&](const auto& a, const auto& b) { return less(a->GetKey(), b->GetKey()); });
    table_.ClearLocked();
    for (const auto& e : entries) (void)table_.InsertLocked(e->GetKey(), e->ValueLocked());
  }

  // count (decimal) | count x (key (decimal), value (decimal)) in walk order. Count and pairs come
  // from one locked walk, so the form always agrees with itself.
  void ToBytes(korvex::baselib::io::DataOutputX& out) const {
    std::lock_guard lock(table_.mutex());
    out.WriteDecimal(table_.Size());
    table_.ForEachLocked([&](const IntIntEntry& e) {
      out.WriteDecimal(e.GetKey());
      out.WriteDecimal(e.ValueLocked());
    });
  }

  // Reads pairs into this map with Put (one lock per pair), each key and value cut to its low 32
  // bits; entries already here stay. Nothing is sized from the count: a forged count ends in the
  // reader's error.
  IntIntMap& ToObject(korvex::baselib::io::DataInputX& in) {
    const int64_t n = in.ReadDecimal();
    for (int64_t i = 0; i < n; ++i) {
      const auto key = static_cast<int32_t>(in.ReadDecimal());
      const auto value = static_cast<int32_t>(in.ReadDecimal());
      (void)Put(key, value);
    }
    return *this;
  }

  // "{k=v, ...}" in walk order.
  std::string ToString() const {
    std::lock_guard lock(table_.mutex());
    return table_.TextLocked();
  }

  // The sum of all values, by a walk: values changed meanwhile may be missed.
  int64_t valueSum() const {
    int64_t sum = 0;
    auto walk = table_.Begin();
    for (int32_t v = 0; walk.Next(&v) != nullptr;) sum += v;
    return sum;
  }

  int64_t BucketCount() const {
    std::lock_guard lock(table_.mutex());
    return table_.BucketCountLocked();
  }
  int64_t Threshold() const {
    std::lock_guard lock(table_.mutex());
    return table_.ThresholdLocked();
  }

 private:
  int32_t PutLocked(int32_t key, int32_t value) {
    if (IntIntEntry* e = table_.FindLocked(key)) return table_.ReplaceLocked(*e, value);
    (void)table_.InsertLocked(key, value);
    return NONE;
  }

  IntIntMapEnumer Enumer(int64_t type) const {
    return IntIntMapEnumer(table_.Begin(), type, "no more next", "no more next int");
  }

  template <class Fn>
  std::vector<int32_t> Collect(Fn&& fn) const {
    std::lock_guard lock(table_.mutex());
    std::vector<int32_t> out;
    out.reserve(static_cast<size_t>(table_.Size()));
    table_.ForEachLocked([&](const IntIntEntry& e) { out.push_back(fn(e)); });
    return out;
  }

  PlainTable<IntIntMapTraits, int32_t> table_;
  std::atomic<int64_t> max_{0};
};

inline std::unique_ptr<IntIntMap> NewIntIntMapDefault() { return std::make_unique<IntIntMap>(); }
inline std::unique_ptr<IntIntMap> NewIntIntMap(int64_t capacity, float load_factor) {
  return std::make_unique<IntIntMap>(capacity, load_factor);
}

}  // namespace korvex::baselib::util::hmap
