#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "baselib/util/hash/hash.h"
#include "baselib/util/hmap/LinkedEnumer.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "baselib/util/hmap/ObjectLinkedMap.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

struct StringKeyTraits {
  using Key = std::string;
  using LookupKey = std::string_view;
  template <class E, EndRule R>
  using KeyEnumer = LinkedStringKeyEnumer<E, R>;

  // HashStr sign-extended: a negative hash h gives 2^64 + h.
  static uint64_t BucketHash(std::string_view k) {
    return static_cast<uint64_t>(static_cast<int64_t>(korvex::baselib::util::hash::HashStr(k)));
  }
  static uint64_t EntryHash(std::string_view k) { return BucketHash(k); }
  // One of 64 bits, from the key's length and first and last bytes: a sketch that tells most
  // keys of a map apart for far less than their hash; equal keys always give the same bit.
  static uint64_t QuickBit(std::string_view k) {
    const size_t n = k.size();
    const char* p = k.data();
    uint64_t a = n;
    if (n >= 8) {
      uint64_t head;
      uint64_t tail;
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
      a ^= head ^ std::rotl(tail, 29);
    } else if (n >= 4) {
      uint32_t head;
      uint32_t tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      a ^= head ^ static_cast<uint64_t>(tail) << 29;
    } else if (n > 0) {
      // The middle byte far from the last: in a key of two bytes it is the last, and its two
      // copies at nearby places would give keys such as "k0".."k9" only five bits among them.
      a ^= static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 8 ^
           static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16 ^
           static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 40;
    }
    return uint64_t{1} << ((a * 0x9E3779B97F4A7C15u) >> 58);
  }
  static bool Same(std::string_view a, std::string_view b) { return a == b; }
  static std::string KeyText(const std::string& k) { return k; }
};

template <class V>
using StringKeyLinkedEntry = LinkedEntry<StringKeyTraits, std::shared_ptr<V>>;
template <class V>
using StringKeyEnumerImpl = LinkedStringKeyEnumer<StringKeyLinkedEntry<V>, EndRule::kEndValue>;

/// Insertion-ordered map from texts to objects (null allowed), optionally bounded; the empty text
/// is an ordinary key. A put of a new key gives the empty text; RemoveFirst/RemoveLast on an
/// empty map the integer 0; GetFirstKey/GetLastKey the empty text; enumerators past their end
/// give the empty text and stay there.
template <class V>
class StringKeyLinkedMap final
    : public ObjectLinkedMap<StringKeyLinkedMap<V>, StringKeyTraits, V, EmptyTextPolicy> {
  using Base = ObjectLinkedMap<StringKeyLinkedMap<V>, StringKeyTraits, V, EmptyTextPolicy>;

 public:
  StringKeyLinkedMap() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  /// A map expected to stay small: fewer buckets to allocate and clear (it still grows).
  explicit StringKeyLinkedMap(int64_t capacity) : Base(capacity, DEFAULT_LOAD_FACTOR) {}
};

template <class V>
std::unique_ptr<StringKeyLinkedMap<V>> NewStringKeyLinkedMap() {
  return std::make_unique<StringKeyLinkedMap<V>>();
}

}  // namespace korvex::baselib::util::hmap
