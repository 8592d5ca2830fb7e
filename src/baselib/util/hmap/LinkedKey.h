#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "baselib/util/hmap/Any.h"
#include "baselib/util/hmap/Enumeration.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "error/Error.h"

namespace korvex::baselib::util::hmap {

/// A key object of LinkedMap and LinkedSet. Keys that are Equals must give equal hashes, and a key
/// must not change while a map holds it.
class LinkedKey {
 public:
  virtual ~LinkedKey() = default;
  /// True when `other` denotes the same key; false for null. A map holds one key type, so a key
  /// of another type may raise an error.
  virtual bool Equals(const LinkedKey* other) const = 0;
  virtual uint64_t Hash() const = 0;
  /// The key's text inside the text forms of the maps and sets.
  virtual std::string ToString() const = 0;
};

using LinkedKeyPtr = std::shared_ptr<const LinkedKey>;

/// For the Equals of a key type K: `other` as a K, null when it is null; a key of another type
/// raises, a map holding one key type.
template <class K>
const K* SameTypeKey(const LinkedKey* other) {
  if (other == nullptr) return nullptr;
  const auto* k = dynamic_cast<const K*>(other);
  if (k == nullptr) throw korvex::Error("LinkedKey of another type");
  return k;
}

// Keys are matched with the stored key's Equals called with the given key; the bucket hash is the
// key's Hash, asked once per lookup and stored for growth.
struct LinkedKeyTraits {
  using Key = LinkedKeyPtr;
  using LookupKey = const LinkedKey&;

  static uint64_t BucketHash(const LinkedKey& k) { return k.Hash(); }
  static uint64_t BucketHash(const LinkedKeyPtr& k) {
    if (k == nullptr) throw korvex::Error("LinkedKey is null");
    return k->Hash();
  }
  static uint64_t EntryHash(const LinkedKeyPtr& k) { return k->Hash(); }
  static bool Same(const LinkedKeyPtr& stored, const LinkedKey& k) { return stored->Equals(&k); }
  static bool Same(const LinkedKeyPtr& stored, const LinkedKeyPtr& k) {
    return stored->Equals(k.get());
  }
  static std::string KeyText(const LinkedKeyPtr& k) { return k ? k->ToString() : "null"; }
};

/// Yields the key objects of a LinkedMap or LinkedSet; past its end it gives `kEnd` (the empty
/// text or null) without moving.
template <class Entry, typename Any<LinkedKeyPtr>::Kind kEnd>
class LinkedKeyObjectEnumer final : public Enumeration<LinkedKeyPtr> {
 public:
  explicit LinkedKeyObjectEnumer(LinkedCursor<Entry> cursor) : cursor_(std::move(cursor)) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  Any<LinkedKeyPtr> NextElement() override {
    if (!cursor_.HasMore()) {
      return kEnd == Any<LinkedKeyPtr>::Kind::kEmptyText ? Any<LinkedKeyPtr>::EmptyText()
                                                         : Any<LinkedKeyPtr>::Null();
    }
    return Any<LinkedKeyPtr>::Of(cursor_.Next()->GetKey());
  }

 private:
  LinkedCursor<Entry> cursor_;
};

}  // namespace korvex::baselib::util::hmap
