#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "baselib/util/hmap/IntEnumer.h"
#include "baselib/util/hmap/PlainTable.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

struct IntSetTraits {
  using Key = int32_t;

  // Sign-extended and read as unsigned, as IntIntMap.
  static uint64_t BucketHash(int32_t k) { return static_cast<uint64_t>(static_cast<int64_t>(k)); }
  static uint64_t EntryHash(int32_t k) { return BucketHash(k); }
  static bool Same(int32_t a, int32_t b) { return a == b; }
  static std::string KeyText(int32_t k) { return std::to_string(k); }
};

using IntSetry = PlainEntry<IntSetTraits, NoValue>;

/// Yields the keys of an IntSet in walk order; 0 past the end.
class IntSetEnumer final : public IntEnumer {
 public:
  explicit IntSetEnumer(PlainCursor<IntSetry> cursor) : cursor_(std::move(cursor)) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  int32_t NextInt() override {
    auto e = cursor_.Next();
    return e == nullptr ? 0 : e->GetKey();
  }

 private:
  PlainCursor<IntSetry> cursor_;
};

/// Unordered set of signed 32-bit integers. Walks go from the last bucket down.
class IntSet final {
 public:
  IntSet() : table_(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}

  int64_t Size() const { return table_.Size(); }

  bool Contains(int32_t key) const {
    std::lock_guard lock(table_.mutex());
    return table_.FindLocked(key) != nullptr;
  }

  // True when the key was added, false when it was present.
  bool Put(int32_t key) {
    std::lock_guard lock(table_.mutex());
    if (table_.FindLocked(key) != nullptr) return false;
    (void)table_.InsertLocked(key, NoValue{});
    return true;
  }

  void PutAll(std::span<const int32_t> keys) {
    for (int32_t k : keys) (void)Put(k);
  }

  // The key when it was present, else 0 (so removing 0 answers 0 either way).
  int32_t Remove(int32_t key) {
    std::lock_guard lock(table_.mutex());
    return table_.RemoveLocked(key, NoValue{}) ? key : 0;
  }

  void Clear() {
    std::lock_guard lock(table_.mutex());
    table_.ClearLocked();
  }

  IntSetEnumer Values() const { return IntSetEnumer(table_.Begin()); }

  // "{k1, k2}" in walk order.
  std::string ToString() const {
    std::lock_guard lock(table_.mutex());
    return table_.TextLocked();
  }

 private:
  PlainTable<IntSetTraits, NoValue> table_;
};

inline std::unique_ptr<IntSet> NewIntSet() { return std::make_unique<IntSet>(); }

}  // namespace korvex::baselib::util::hmap
