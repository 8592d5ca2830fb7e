#include "baselib/lang/value/value.h"

#include <string>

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

}  // namespace

const std::shared_ptr<NullValue>& NULL_VALUE() {
  static const auto* const null_value = new std::shared_ptr<NullValue>(new NullValue());
  return *null_value;
}

std::shared_ptr<Value> CreateValue(uint8_t code, hmap::SharedBlock* block) {
  switch (code) {
    case VALUE_NULL:
      return NULL_VALUE();
    case VALUE_BOOLEAN:
      return hmap::MakeShared<BoolValue>(block);
    case VALUE_DECIMAL:
      return hmap::MakeShared<DecimalValue>(block);
    case VALUE_DECIMAL_INT:
      return hmap::MakeShared<IntValue>(block);
    case VALUE_DECIMAL_LONG:
      return hmap::MakeShared<LongValue>(block);
    case VALUE_FLOAT:
      return hmap::MakeShared<FloatValue>(block);
    case VALUE_DOUBLE:
      return hmap::MakeShared<DoubleValue>(block);
    case VALUE_DOUBLE_SUMMARY:
      return hmap::MakeShared<DoubleSummary>(block);
    case VALUE_LONG_SUMMARY:
      return hmap::MakeShared<LongSummary>(block);
    case VALUE_TEXT:
      return hmap::MakeShared<TextValue>(block);
    case VALUE_TEXT_HASH:
      return hmap::MakeShared<TextHashValue>(block);
    case VALUE_BLOB:
      return hmap::MakeShared<BlobValue>(block);
    case VALUE_IP4ADDR:
      return hmap::MakeShared<IP4Value>(block);
    case VALUE_LIST:
      return hmap::MakeShared<ListValue>(block);
    case ARRAY_INT:
      return hmap::MakeShared<IntArray>(block);
    case ARRAY_FLOAT:
      return hmap::MakeShared<FloatArray>(block);
    case ARRAY_TEXT:
      return hmap::MakeShared<TextArray>(block);
    case ARRAY_LONG:
      return hmap::MakeShared<LongArray>(block);
    case VALUE_MAP:
      return hmap::MakeShared<MapValue>(block);
    case INT_VALUE_MAP:
      return hmap::MakeShared<IntMapValue>(block);
    default:
      throw Error("unknown value : " + CodeChar(code));
  }
}

io::DataOutputX& WriteValue(io::DataOutputX& out, const Value& value) {
  out.WriteByte(value.GetValueType());
  value.Write(out);
  return out;
}

std::shared_ptr<Value> ReadValue(io::DataInputX& in, hmap::SharedBlock* block) {
  std::shared_ptr<Value> v = CreateValue(in.ReadByte(), block);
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
