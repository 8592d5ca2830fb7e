#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

/// The result of an operation that hands out "any value".
///
/// Callers test four results apart: a stored value, null, the empty text and the integer 0 (a
/// 64-bit integer held as a value). Which one an operation gives at its edges (absent key, new
/// key, empty container, end of an enumeration) is fixed per class; every keyed collection of the
/// agent reports those edges through this one type, never through a sentinel inside T:
///   - maps of objects hand out Any<std::shared_ptr<V>>: a stored null pointer reads as null,
///     so HasValue() always means a live object;
///   - sets and counting maps hand out Any<Key> or Any<int32_t>/Any<int64_t>: the key or number
///     as a value, which stays apart from Zero() even when the number is 0.
/// Get() gives the stored value, or T{} for the other three results.
template <class T>
class Any {
 public:
  enum class Kind : uint8_t { kNull, kValue, kEmptyText, kZero };

  Any() = default;  // null

  static Any Null() { return Any(); }
  static Any EmptyText() { return Any(Kind::kEmptyText); }
  static Any Zero() { return Any(Kind::kZero); }
  static Any Of(T value) {
    if constexpr (kNullable) {
      if (value == nullptr) return Any();
    }
    Any a(Kind::kValue);
    a.value_ = std::move(value);
    return a;
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool HasValue() const { return kind_ == Kind::kValue; }
  bool IsEmptyText() const { return kind_ == Kind::kEmptyText; }
  bool IsZero() const { return kind_ == Kind::kZero; }
  const T& Get() const { return value_; }

  bool operator==(const Any& o) const { return kind_ == o.kind_ && value_ == o.value_; }

 private:
  // Pointers and shared pointers: a null one is the null result. (Not texts: std::string
  // compares with nullptr as a C string.)
  static constexpr bool kNullable = std::is_pointer_v<T> || kIsSharedPtr<T>;

  explicit Any(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kNull;
  T value_{};
};

}  // namespace korvex::baselib::util::hmap
