#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "baselib/lang/value/KeyedValue.h"
#include "baselib/lang/value/value.h"
#include "baselib/util/hmap/StringKeyLinkedMap.h"

namespace korvex::baselib::lang::value {

namespace codec {
// A key is a text (at least its length byte); an entry takes at least that and a value code.
struct TextKey {
  static constexpr int64_t kMinEntry = 2;
  // Valid until the next read: the entry copies it before its value is read.
  static std::string_view Read(io::DataInputX& in) { return in.ReadTextView(); }
  static void Write(io::DataOutputX& out, const std::string& k) { out.WriteText(k); }
  static const std::string& Text(const std::string& k) { return k; }
};
}  // namespace codec

/// Type code 80: texts to values in insertion order (the empty text is an ordinary key).
/// Each map operation locks; a map as a whole is built by one thread and then handed over.
class MapValue final : public KeyedValue<korvex::baselib::util::hmap::StringKeyLinkedMap<Value>,
                                         VALUE_MAP, codec::TextKey> {
 public:
  // Provided, so that make_shared does not zero the whole map before its members are made.
  MapValue() {}
  /// A map expected to hold few entries: a small table to start with.
  explicit MapValue(int64_t capacity) : KeyedValue(capacity) {}

  bool IsEmpty() const { return table_.IsEmpty(); }
  bool ContainsKey(std::string_view key) const { return table_.ContainsKey(key); }
  /// The Val of a DecimalValue, else 0 (an IntValue or LongValue also gives 0).
  int64_t GetLong(std::string_view key) const;
  /// The Val of a FloatValue, else 0.
  float GetFloat(std::string_view key) const;
  /// Every entry of `other`, in its order.
  void PutAll(const MapValue& other);
  std::string String() const { return ToString(); }
};

inline std::shared_ptr<MapValue> NewMapValue() { return std::make_shared<MapValue>(); }

/// The byte 80, then the map's body.
io::DataOutputX& WriteMapValue(io::DataOutputX& out, const MapValue& map);
/// Reads one byte: 80 gives a map read from its body; any other byte gives null (that byte
/// stays consumed, nothing more is read).
std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in);

}  // namespace korvex::baselib::lang::value
