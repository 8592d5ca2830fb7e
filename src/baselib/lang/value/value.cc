#include "baselib/lang/value/value.h"

#include <string>
#include <utility>

#include "baselib/lang/value/BlobValue.h"
#include "baselib/lang/value/BoolValue.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/DoubleSummary.h"
#include "baselib/lang/value/DoubleValue.h"
#include "baselib/lang/value/FloatArray.h"
#include "baselib/lang/value/FloatValue.h"
#include "baselib/lang/value/IP4Value.h"
#include "baselib/lang/value/IntArray.h"
#include "baselib/lang/value/IntMapValue.h"
#include "baselib/lang/value/IntValue.h"
#include "baselib/lang/value/ListValue.h"
#include "baselib/lang/value/LongArray.h"
#include "baselib/lang/value/LongSummary.h"
#include "baselib/lang/value/LongValue.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/TextArray.h"
#include "baselib/lang/value/TextHashValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"

namespace korvex::baselib::lang::value {

namespace hmap = korvex::baselib::util::hmap;

namespace {

// The code as a Unicode code point, written in UTF-8 (47 gives "/", 200 the bytes C3 88).
std::string CodeChar(uint8_t code) {
  std::string out;
  korvex::baselib::util::stringutil::AppendUtf8(out, code);
  return out;
}

thread_local int read_depth = 0;

template <class T, class... Args>
std::shared_ptr<Value> New(hmap::ValueRoom* room, Args&&... args) {
  if (room != nullptr) return room->Make<T>(std::forward<Args>(args)...);
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace

const std::shared_ptr<NullValue>& NULL_VALUE() {
  static const auto* const null_value = new std::shared_ptr<NullValue>(new NullValue());
  return *null_value;
}

std::shared_ptr<Value> CreateValue(uint8_t code, hmap::ValueRoom* room) {
  switch (code) {
    case VALUE_NULL:
      return NULL_VALUE();
    case VALUE_BOOLEAN:
      return New<BoolValue>(room);
    case VALUE_DECIMAL:
      return New<DecimalValue>(room);
    case VALUE_DECIMAL_INT:
      return New<IntValue>(room);
    case VALUE_DECIMAL_LONG:
      return New<LongValue>(room);
    case VALUE_FLOAT:
      return New<FloatValue>(room);
    case VALUE_DOUBLE:
      return New<DoubleValue>(room);
    case VALUE_DOUBLE_SUMMARY:
      return New<DoubleSummary>(room);
    case VALUE_LONG_SUMMARY:
      return New<LongSummary>(room);
    case VALUE_TEXT:
      return New<TextValue>(room);
    case VALUE_TEXT_HASH:
      return New<TextHashValue>(room);
    case VALUE_BLOB:
      return New<BlobValue>(room);
    case VALUE_IP4ADDR:
      return New<IP4Value>(room);
    case VALUE_LIST:
      return New<ListValue>(room);
    case ARRAY_INT:
      return New<IntArray>(room);
    case ARRAY_FLOAT:
      return New<FloatArray>(room);
    case ARRAY_TEXT:
      return New<TextArray>(room);
    case ARRAY_LONG:
      return New<LongArray>(room);
    case VALUE_MAP:
      return New<MapValue>(room);
    case INT_VALUE_MAP:
      return New<IntMapValue>(room);
    default:
      throw Error("unknown value : " + CodeChar(code));
  }
}

io::DataOutputX& WriteValue(io::DataOutputX& out, const Value& value) {
  out.WriteByte(value.GetValueType());
  value.Write(out);
  return out;
}

std::shared_ptr<Value> ReadValue(io::DataInputX& in, hmap::ValueRoom* room) {
  return ReadValueOf(in.ReadByte(), in, room);
}

std::shared_ptr<Value> ReadValueOf(uint8_t code, io::DataInputX& in, hmap::ValueRoom* room) {
  // The commonest values are made from what they read, not made empty and then read into.
  if (code == VALUE_TEXT) return New<TextValue>(room, std::in_place, in.ReadTextView());
  if (code == VALUE_DECIMAL) return New<DecimalValue>(room, in.ReadDecimal());
  std::shared_ptr<Value> v = CreateValue(code, room);
  v->Read(in);
  return v;
}

namespace detail {

ReadDepthGuard::ReadDepthGuard() {
  if (read_depth >= MAX_READ_DEPTH) {
    throw Error("value nesting too deep: more than " + std::to_string(MAX_READ_DEPTH) + " levels");
  }
  ++read_depth;
}

ReadDepthGuard::~ReadDepthGuard() { --read_depth; }

}  // namespace detail

}  // namespace korvex::baselib::lang::value
