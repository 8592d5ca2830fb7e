#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "baselib/util/hash/hash.h"
#include "baselib/util/hmap/PlainTable.h"
#include "baselib/util/hmap/StringEnumer.h"
#include "baselib/util/hmap/hmap.h"
#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::util::hmap {

// A stored text: one shared instance per distinct text.
using InternedText = std::shared_ptr<const std::string>;

struct StringSetTraits {
  using Key = InternedText;

  // HashStr sign-extended and read as unsigned.
  static uint64_t BucketHash(std::string_view k) {
    return static_cast<uint64_t>(static_cast<int64_t>(korvex::baselib::util::hash::HashStr(k)));
  }
  static uint64_t BucketHash(const InternedText& k) { return BucketHash(std::string_view(*k)); }
  // The 31-multiplier text hash, not the CRC of the buckets.
  static uint64_t EntryHash(const InternedText& k) {
    return static_cast<uint64_t>(korvex::baselib::util::stringutil::HashCode(*k));
  }
  static bool Same(const InternedText& a, std::string_view b) { return *a == b; }
  static bool Same(const InternedText& a, const InternedText& b) { return *a == *b; }
  static std::string KeyText(const InternedText& k) { return *k; }
};

using StringSetry = PlainEntry<StringSetTraits, NoValue>;

/// Yields the texts of a StringSet in walk order; the empty text past the end.
class StringSetEnumer final : public StringEnumer {
 public:
  explicit StringSetEnumer(PlainCursor<StringSetry> cursor) : cursor_(std::move(cursor)) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  std::string NextString() override {
    auto e = cursor_.Next();
    return e == nullptr ? std::string() : *e->GetKey();
  }

 private:
  PlainCursor<StringSetry> cursor_;
};

/// Unordered set of texts that interns them: Put of a text equal to a stored one answers the
/// stored instance. The empty text is never stored. Walks go from the last bucket down.
class StringSet final {
 public:
  StringSet() : table_(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}

  int64_t Size() const { return table_.Size(); }

  // False for the empty text.
  bool Contains(std::string_view key) const {
    if (key.empty()) return false;
    std::lock_guard lock(table_.mutex());
    return table_.FindLocked(key) != nullptr;
  }
  bool HasKey(std::string_view key) const { return Contains(key); }

  // The stored instance of an equal text (the one put first); else the text is stored and its
  // new instance answered. The empty text is answered as an empty text and not stored.
  InternedText Put(std::string_view key) {
    if (key.empty()) return Empty();
    std::lock_guard lock(table_.mutex());
    if (const StringSetry* e = table_.FindLocked(key)) return e->GetKey();
    return table_.InsertLocked(std::make_shared<const std::string>(key), NoValue{})->GetKey();
  }
  // As Put, keeping `key` itself as the stored instance when the text is new.
  InternedText Put(const InternedText& key) {
    if (key == nullptr || key->empty()) return Empty();
    std::lock_guard lock(table_.mutex());
    if (const StringSetry* e = table_.FindLocked(std::string_view(*key))) return e->GetKey();
    (void)table_.InsertLocked(key, NoValue{});
    return key;
  }
  InternedText Unipoint(std::string_view key) { return Put(key); }

  // True when an equal text was present and has been removed; false for the empty text.
  bool Remove(std::string_view key) {
    if (key.empty()) return false;
    std::lock_guard lock(table_.mutex());
    return table_.RemoveLocked(key, NoValue{}).has_value();
  }

  void Clear() {
    std::lock_guard lock(table_.mutex());
    table_.ClearLocked();
  }

  StringSetEnumer Keys() const { return StringSetEnumer(table_.Begin()); }

 private:
  static InternedText Empty() {
    static const InternedText empty = std::make_shared<const std::string>();
    return empty;
  }

  PlainTable<StringSetTraits, NoValue> table_;
};

inline std::unique_ptr<StringSet> NewStringSet() { return std::make_unique<StringSet>(); }

}  // namespace korvex::baselib::util::hmap
