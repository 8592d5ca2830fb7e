#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "baselib/lang/value/KeyedValue.h"
#include "baselib/lang/value/value.h"
#include "baselib/util/hmap/IntKeyLinkedMap.h"

namespace korvex::baselib::lang::value {

namespace codec {
// A key is 4 bytes big-endian; an entry takes at least that and a value code.
struct IntKey {
  static constexpr int64_t kMinEntry = 5;
  static int32_t Read(io::DataInputX& in) { return in.ReadInt(); }
  static void Write(io::DataOutputX& out, int32_t k) { out.WriteInt(k); }
  static std::string Text(int32_t k) { return std::to_string(k); }
};
}  // namespace codec

/// Type code 81: signed 32-bit keys to values in insertion order.
class IntMapValue final : public KeyedValue<korvex::baselib::util::hmap::IntKeyLinkedMap<Value>,
                                            INT_VALUE_MAP, codec::IntKey> {
 public:
  /// The code byte 81, then the body.
  io::DataOutputX& WriteValue(io::DataOutputX& out) const { return value::WriteValue(out, *this); }
};

inline std::shared_ptr<IntMapValue> NewIntMapValue() { return std::make_shared<IntMapValue>(); }

}  // namespace korvex::baselib::lang::value
