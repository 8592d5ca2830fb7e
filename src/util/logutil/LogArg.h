#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace korvex::util::logutil {

/// One value handed to a log call. Texts and numbers are held without copying; values without
/// a text of their own (exceptions, error codes, ranges, objects with ToString) are rendered once.
/// A LogArg must not outlive the value it was made from.
class LogArg {
 public:
  enum class Kind : uint8_t { kText, kChar, kBool, kInt, kUint, kFloat, kPointer, kOther };

  static LogArg Text(std::string_view s) { return LogArg(Kind::kText, s); }
  static LogArg Other(std::string s) {
    LogArg a(Kind::kOther, {});
    a.owned_ = std::move(s);
    return a;
  }
  // The code's text; an errno value's through korvex::ErrnoText, which any thread may call.
  static LogArg ErrorCode(const std::error_code& ec);
  static LogArg Char(char c) {
    LogArg a(Kind::kChar, {});
    a.n_.u = static_cast<unsigned char>(c);
    return a;
  }
  static LogArg Bool(bool b) {
    LogArg a(Kind::kBool, {});
    a.n_.u = b ? 1 : 0;
    return a;
  }
  static LogArg Int(int64_t v) {
    LogArg a(Kind::kInt, {});
    a.n_.i = v;
    return a;
  }
  static LogArg Uint(uint64_t v) {
    LogArg a(Kind::kUint, {});
    a.n_.u = v;
    return a;
  }
  static LogArg Float(double v) {
    LogArg a(Kind::kFloat, {});
    a.n_.f = v;
    return a;
  }
  static LogArg Pointer(const void* p) {
    LogArg a(Kind::kPointer, {});
    a.n_.p = p;
    return a;
  }

  Kind kind() const { return kind_; }
  // The join rule puts a blank only between two neighbours neither of which is a text.
  bool IsText() const { return kind_ == Kind::kText || kind_ == Kind::kChar; }
  // kText and kOther.
  std::string_view Str() const { return kind_ == Kind::kOther ? std::string_view(owned_) : text_; }
  int64_t IntValue() const { return n_.i; }
  uint64_t UintValue() const { return n_.u; }
  double FloatValue() const { return n_.f; }
  const void* PointerValue() const { return n_.p; }

 private:
  LogArg(Kind kind, std::string_view text) : kind_(kind), text_(text) { n_.u = 0; }

  Kind kind_;
  std::string_view text_;
  union {
    int64_t i;
    uint64_t u;
    double f;
    const void* p;
  } n_;
  std::string owned_;
};

/// The default text form of one value (Go's %v).
void AppendDefault(std::string& out, const LogArg& a);
/// The values' default forms concatenated, one blank between two neighbours that are not texts.
void AppendJoined(std::string& out, std::span<const LogArg> args);
/// printf-style: %v %s %d %w %x %X %o %b %c %q %t %f %F %e %E %g %G %p %% with the flags
/// "-+# 0", width and precision. A verb that does not fit its value, a missing value and
/// extra values are shown in the text (%!d(x), %!d(MISSING), %!(EXTRA x)), never thrown.
void AppendFormatted(std::string& out, std::string_view format, std::span<const LogArg> args);

namespace detail {
template <typename T>
concept HasToString = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
inline constexpr bool kUnsupported = false;
}  // namespace detail

/// Wraps a value of a supported type; any other type fails to compile.
template <typename T>
LogArg MakeLogArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, char>) {
    return LogArg::Char(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    return LogArg::Bool(v);
  } else if constexpr (std::is_enum_v<U>) {
    return MakeLogArg(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::signed_integral<U>) {
    return LogArg::Int(v);
  } else if constexpr (std::unsigned_integral<U>) {
    return LogArg::Uint(v);
  } else if constexpr (std::floating_point<U>) {
    return LogArg::Float(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return LogArg::Other("<nil>");
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return LogArg::Text(v == nullptr ? std::string_view() : std::string_view(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return LogArg::Text(std::string_view(v));
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    return LogArg::Other(v.what());
  } else if constexpr (std::is_same_v<U, std::error_code>) {
    return LogArg::ErrorCode(v);
  } else if constexpr (std::is_same_v<U, std::exception_ptr>) {
    if (!v) return LogArg::Other("<nil>");
    // Rethrown only to be read: the failure becomes the text of the line being built.
    try {
      std::rethrow_exception(v);
    } catch (const std::exception& e) {
      return LogArg::Other(e.what());
    } catch (...) {
      return LogArg::Other("unknown exception");
    }
  } else if constexpr (detail::HasToString<U>) {
    return LogArg::Other(std::string(v.ToString()));
  } else if constexpr (detail::HasString<U>) {
    return LogArg::Other(std::string(v.String()));
  } else if constexpr (std::is_pointer_v<U>) {
    return LogArg::Pointer(static_cast<const void*>(v));
  } else if constexpr (std::ranges::input_range<const U&>) {
    // Go's %v of a slice: the elements' default forms inside brackets, one blank apart.
    std::string s = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) s += ' ';
      first = false;
      AppendDefault(s, MakeLogArg(e));
    }
    s += ']';
    return LogArg::Other(std::move(s));
  } else {
    static_assert(detail::kUnsupported<U>, "this type has no text form for the log");
  }
}

/// The values joined by the log's rule.
template <typename... A>
std::string Sprint(const A&... values) {
  const std::array<LogArg, sizeof...(A)> args{MakeLogArg(values)...};
  std::string s;
  AppendJoined(s, args);
  return s;
}
/// printf-style formatting with the log's verbs.
template <typename... A>
std::string Sprintf(std::string_view format, const A&... values) {
  const std::array<LogArg, sizeof...(A)> args{MakeLogArg(values)...};
  std::string s;
  AppendFormatted(s, format, args);
  return s;
}

}  // namespace korvex::util::logutil
