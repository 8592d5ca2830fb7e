/*
 * Turns a type code into a fresh value object and moves whole values to and from a byte stream.
 * Writing puts the code byte first and then lets the value write its body; reading takes the code
 * byte, picks the kind from it and lets the body follow, so both sides must agree on codes and
 * body layouts. A code without a kind ends in an error. Apart from the stream, the state kept here
 * is the shared null value and a per-thread nesting counter, which the read guard raises and
 * lowers.
 */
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

namespace {

// The code as a Unicode code point, written in UTF-8 (47 gives "/", 200 the bytes C3 88).
std::string CodeChar(uint8_t code) {
  std::string out;
  korvex::baselib::util::stringutil::AppendUtf8(out, code);
  return out;
}

// Number of guards alive on this thread. Reads on other threads have their own counter, so they
// neither add to this limit nor need a lock.
thread_local int read_depth = 0;

}  // namespace

const std::shared_ptr<NullValue>& NULL_VALUE() {
  // The pointer is never deleted, so the null value stays usable while other static objects are
  // being destroyed at exit.
  static const auto* const null_value = new std::shared_ptr<NullValue>(new NullValue());
  return *null_value;
}

std::shared_ptr<Value> CreateValue(uint8_t code) {
  switch (code) {
    case VALUE_NULL:
      return NULL_VALUE();
    case VALUE_BOOLEAN:
      return std::make_shared<BoolValue>();
    case VALUE_DECIMAL:
      return std::make_shared<DecimalValue>();
    case VALUE_DECIMAL_INT:
      return std::make_shared<IntValue>();
    case VALUE_DECIMAL_LONG:
      return std::make_shared<LongValue>();
    case VALUE_FLOAT:
      return std::make_shared<FloatValue>();
    case VALUE_DOUBLE:
      return std::make_shared<DoubleValue>();
    case VALUE_DOUBLE_SUMMARY:
      return std::make_shared<DoubleSummary>();
    case VALUE_LONG_SUMMARY:
      return std::make_shared<LongSummary>();
    case VALUE_TEXT:
      return std::make_shared<TextValue>();
    case VALUE_TEXT_HASH:
      return std::make_shared<TextHashValue>();
    case VALUE_BLOB:
      return std::make_shared<BlobValue>();
    case VALUE_IP4ADDR:
      return std::make_shared<IP4Value>();
    case VALUE_LIST:
      return std::make_shared<ListValue>();
    case ARRAY_INT:
      return std::make_shared<IntArray>();
    case ARRAY_FLOAT:
      return std::make_shared<FloatArray>();
    case ARRAY_TEXT:
      return std::make_shared<TextArray>();
    case ARRAY_LONG:
      return std::make_shared<LongArray>();
    case VALUE_MAP:
      return std::make_shared<MapValue>();
    case INT_VALUE_MAP:
      return std::make_shared<IntMapValue>();
    default:
      throw Error("unknown value : " + CodeChar(code));
  }
}

io::DataOutputX& WriteValue(io::DataOutputX& out, const Value& value) {
  out.WriteByte(value.GetValueType());
  value.Write(out);
  return out;
}

std::shared_ptr<Value> ReadValue(io::DataInputX& in) { return ReadValueOf(in.ReadByte(), in); }

std::shared_ptr<Value> ReadValueOf(uint8_t code, io::DataInputX& in) {
  // The commonest values are made from what they read, not made empty and then read into.
  if (code == VALUE_TEXT) return std::make_shared<TextValue>(std::in_place, in.ReadTextView());
  // Both shortcuts must consume the same bytes as the kind's own Read, or the two paths would
  // drift apart in the stream.
  if (code == VALUE_DECIMAL) return std::make_shared<DecimalValue>(in.ReadDecimal());
  std::shared_ptr<Value> v = CreateValue(code);
  v->Read(in);
  return v;
}

namespace detail {

ReadDepthGuard::ReadDepthGuard() {
  // The test comes before the increment: 128 guards may be alive, and the 129th throws with the
  // counter still at 128. A constructor that throws gets no destructor call, so nothing is left to
  // undo.
  if (read_depth >= MAX_READ_DEPTH) {
    throw Error("value nesting too deep: more than " + std::to_string(MAX_READ_DEPTH) + " levels");
  }
  ++read_depth;
}

ReadDepthGuard::~ReadDepthGuard() { --read_depth; }

}  // namespace detail

}  // namespace korvex::baselib::lang::value
