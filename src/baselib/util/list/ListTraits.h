/*
 * Gives a list template one uniform set of static functions per element kind, chosen at compile
 * time. Values enter as T through a From function, are written and ordered as T, and leave through
 * a To function or Wrap. The numeric kinds convert directly; StringTraits formats numbers on the
 * way in and parses them on the way out. WriteElement and ReadElement of one struct must stay
 * mirror images, since the element bytes do not name their kind.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/DoubleValue.h"
#include "baselib/lang/value/FloatValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/compare/compare.h"
#include "baselib/util/list/TypedList.h"

// Element kinds of the column lists: conversions on store (From*) and on read (To*), the codec
// form and the sort order.
namespace korvex::baselib::util::list::detail {

// Both integer kinds hold int64_t; they differ in the type code and in `Kind`, the target name
// handed to the parser for its error text.
template <uint8_t Type, const std::string_view& Kind>
struct IntegerTraits {
  using T = int64_t;
  static constexpr uint8_t kType = Type;

  static T FromLong(int64_t v) { return v; }
  // A plain cast of NaN or of a value outside int64_t is undefined in C++, hence the helper; -2.7
  // gives -2.
  static T FromFloat(float v) { return TruncToInt64(v); }
  static T FromDouble(double v) { return TruncToInt64(v); }
  static T FromString(std::string_view v) { return ParseLong(v, Kind); }
  static int64_t ToInt(T v) { return v; }
  static int64_t ToLong(T v) { return v; }
  static float ToFloat(T v) { return static_cast<float>(v); }
  static double ToDouble(T v) { return static_cast<double>(v); }
  static std::string ToText(T v) { return std::to_string(v); }
  static std::string ToListText(T v) { return std::to_string(v); }
  static void WriteElement(io::DataOutputX& out, T v) { out.WriteDecimal(v); }
  static T ReadElement(io::DataInputX& in) { return in.ReadDecimal(); }
  static int Order(T l, T r) { return compare::CompareToLong(l, r); }
  static std::shared_ptr<lang::value::Value> Wrap(T v) { return lang::value::NewDecimalValue(v); }
};

template <typename F, uint8_t Type, const std::string_view& Kind>
struct FloatingTraits {
  using T = F;
  static constexpr uint8_t kType = Type;

  static T FromLong(int64_t v) { return static_cast<T>(v); }
  static T FromFloat(float v) { return static_cast<T>(v); }
  // Beyond float's range the nearest is an infinity.
  static T FromDouble(double v) { return static_cast<T>(v); }
  static T FromString(std::string_view v) {
    // Parsing straight to the element's width matters: 1e39 is refused for float, whereas a detour
    // through double and FromDouble would store infinity.
    if constexpr (sizeof(T) == 4) {
      return ParseFloat32(v, Kind);
    } else {
      return ParseFloat64(v, Kind);
    }
  }
  static int64_t ToInt(T v) { return TruncToInt64(v); }
  static int64_t ToLong(T v) { return TruncToInt64(v); }
  static float ToFloat(T v) { return static_cast<float>(v); }
  static double ToDouble(T v) { return static_cast<double>(v); }
  // The two text forms differ: 0.1f is 0.100000 here but 0.1 in the list text.
  static std::string ToText(T v) { return FixedText(v); }
  static std::string ToListText(T v) { return ShortestText(v); }
  static void WriteElement(io::DataOutputX& out, T v) {
    if constexpr (sizeof(T) == 4) {
      out.WriteFloat(v);
    } else {
      out.WriteDouble(v);
    }
  }
  static T ReadElement(io::DataInputX& in) {
    if constexpr (sizeof(T) == 4) {
      return in.ReadFloat();
    } else {
      return in.ReadDouble();
    }
  }
  // Built-in comparison leaves NaN unordered, while a sort needs a fixed place for it.
  static int Order(T l, T r) { return OrderFloating(l, r); }
  static std::shared_ptr<lang::value::Value> Wrap(T v) {
    if constexpr (sizeof(T) == 4) {
      return lang::value::NewFloatValue(v);
    } else {
      return lang::value::NewDoubleValue(v);
    }
  }
};

struct StringTraits {
  using T = std::string;
  static constexpr uint8_t kType = ANYLIST_STRING;

  static T FromLong(int64_t v) { return std::to_string(v); }
  // Six decimals are kept, so 0.0078125 is stored as 0.007812 and the rest is lost to later reads.
  static T FromFloat(float v) { return FixedText(v); }
  static T FromDouble(double v) { return FixedText(v); }
  // Nothing checks here that the text is a number: abc is accepted, and the error appears only at
  // a numeric read.
  static T FromString(std::string_view v) { return std::string(v); }
  static int64_t ToInt(const T& v) { return ParseLong(v, kToInt); }
  static int64_t ToLong(const T& v) { return ParseLong(v, kToInt64); }
  static float ToFloat(const T& v) { return ParseFloat32(v, kToFloat32); }
  static double ToDouble(const T& v) { return ParseFloat64(v, kToFloat64); }
  static std::string ToText(const T& v) { return v; }
  // Returns the element itself, not a copy, so the reference lasts only as long as the argument.
  static const std::string& ToListText(const T& v) { return v; }
  static void WriteElement(io::DataOutputX& out, const T& v) { out.WriteText(v); }
  static T ReadElement(io::DataInputX& in) { return in.ReadText(); }
  static int Order(const T& l, const T& r) { return compare::CompareToString(l, r); }
  static std::shared_ptr<lang::value::Value> Wrap(const T& v) {
    return lang::value::NewTextValue(v);
  }
};

using IntTraits = IntegerTraits<ANYLIST_INT, kToInt>;
using LongTraits = IntegerTraits<ANYLIST_LONG, kToInt64>;
using FloatTraits = FloatingTraits<float, ANYLIST_FLOAT, kToFloat32>;
using DoubleTraits = FloatingTraits<double, ANYLIST_DOUBLE, kToFloat64>;

}  // namespace korvex::baselib::util::list::detail
