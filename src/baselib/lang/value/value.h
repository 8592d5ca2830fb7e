#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/value/NullValue.h"
#include "baselib/lang/value/Value.h"

namespace korvex::baselib::lang::value {

inline constexpr uint8_t VALUE_NULL = 0;
inline constexpr uint8_t VALUE_BOOLEAN = 10;
inline constexpr uint8_t VALUE_DECIMAL = 20;
inline constexpr uint8_t VALUE_DECIMAL_INT = 21;
inline constexpr uint8_t VALUE_DECIMAL_LONG = 22;
inline constexpr uint8_t VALUE_FLOAT = 30;
inline constexpr uint8_t VALUE_DOUBLE = 40;
inline constexpr uint8_t VALUE_DOUBLE_SUMMARY = 45;
inline constexpr uint8_t VALUE_LONG_SUMMARY = 46;
// No kind carries this code; the factory refuses it.
inline constexpr uint8_t FLOAT_SUMMARY = 47;
inline constexpr uint8_t VALUE_TEXT = 50;
inline constexpr uint8_t VALUE_TEXT_HASH = 51;
inline constexpr uint8_t VALUE_BLOB = 60;
inline constexpr uint8_t VALUE_IP4ADDR = 61;
inline constexpr uint8_t VALUE_LIST = 70;
inline constexpr uint8_t ARRAY_INT = 71;
inline constexpr uint8_t ARRAY_FLOAT = 72;
inline constexpr uint8_t ARRAY_TEXT = 73;
inline constexpr uint8_t ARRAY_LONG = 74;
inline constexpr uint8_t VALUE_MAP = 80;
inline constexpr uint8_t INT_VALUE_MAP = 81;

inline constexpr int32_t BYTE_LEN = 29;

// Containers read from outside nest at most this deep; deeper input is refused with an error
// instead of exhausting the stack.
inline constexpr int MAX_READ_DEPTH = 128;

/// The one shared null value.
const std::shared_ptr<NullValue>& NULL_VALUE();

/// A new empty value of the kind with `code` (NULL_VALUE for 0). Raises "unknown value : " and
/// the code as a character for a code without a kind.
std::shared_ptr<Value> CreateValue(uint8_t code);

/// The type code, then the body.
io::DataOutputX& WriteValue(io::DataOutputX& out, const Value& value);

/// Reads the type code, creates the value and lets it read its body.
std::shared_ptr<Value> ReadValue(io::DataInputX& in);
/// ReadValue once its type code has been read.
std::shared_ptr<Value> ReadValueOf(uint8_t code, io::DataInputX& in);

namespace detail {

// Counts the container levels being read on this thread; raises past MAX_READ_DEPTH.
class ReadDepthGuard {
 public:
  ReadDepthGuard();
  ~ReadDepthGuard();
  ReadDepthGuard(const ReadDepthGuard&) = delete;
  ReadDepthGuard& operator=(const ReadDepthGuard&) = delete;
};

// Containers never hold an absent element: null is stored as NULL_VALUE.
inline std::shared_ptr<Value> OrNull(std::shared_ptr<Value> v) {
  return v != nullptr ? std::move(v) : NULL_VALUE();
}

// Size difference as a CompareTo result.
inline int32_t SizeOrder(int64_t a, int64_t b) {
  return static_cast<int32_t>(std::clamp<int64_t>(a - b, INT32_MIN, INT32_MAX));
}

// The value of `v` as `Kind` when its code is `code`, else null.
template <class Kind>
const Kind* As(const std::shared_ptr<Value>& v, uint8_t code) {
  return v != nullptr && v->GetValueType() == code ? static_cast<const Kind*>(v.get()) : nullptr;
}

}  // namespace detail

}  // namespace korvex::baselib::lang::value
