#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Stateless text helpers. Texts are UTF-8 byte strings; positions and lengths count bytes. None of
// them reports an error: a text that does not parse gives 0, a failed search the empty text.
namespace korvex::baselib::util::stringutil {

/// The pieces of src between the code points that occur in delim, empty pieces dropped; src alone
/// when src or delim is empty.
std::vector<std::string> Tokenizer(std::string_view src, std::string_view delim);
/// The pieces of s between occurrences of sep, empty pieces kept. An empty sep splits after every
/// code point.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
/// The whole code points of str that begin before byte position sz; invalid bytes become U+FFFD.
std::string TruncateRune(std::string_view str, int64_t sz);
/// The first length bytes of str (a negative length gives the empty text).
std::string Truncate(std::string_view str, int64_t length);
/// The longest start of s of at most max bytes that does not end inside a UTF-8 character: s
/// itself when it is no longer. Bytes that do not form UTF-8 there are cut as bytes.
std::string_view CutUtf8(std::string_view s, size_t max);
/// The trimmed text between the first case-insensitive occurrence of from and the next of to (to
/// empty or absent: the rest of s); the empty text when from does not occur.
std::string Substring(std::string_view s, std::string_view from, std::string_view to);
/// Trimmed texts before and after the first case-insensitive occurrence of sep; two empty texts
/// when sep does not occur.
std::pair<std::string, std::string> ToPair(std::string_view s, std::string_view sep);
/// The text after the last occurrence of delim; className itself when delim does not occur.
std::string CutLastString(std::string_view className, std::string_view delim);
std::string TrimEmpty(std::string_view s);
/// s without the leading and trailing bytes that occur in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
/// s without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);
/// Appends the code point in UTF-8, one to four bytes, as given: the caller replaces surrogates
/// and values above U+10FFFF where it must not write them.
void AppendUtf8(std::string& out, char32_t cp);
/// True when some element equals str, both trimmed and compared without regard to case.
bool InArray(std::string_view str, std::span<const std::string> list);
/// Replaces the octal escapes "\ddd" of mount and path listings (\040 is a blank) by their
/// characters.
std::string EscapeSpace(std::string_view a);
std::string ArrayInt16ToString(std::span<const int16_t> a, std::string_view sep);
/// The boolean forms "1 t T TRUE true True" and "0 f F FALSE false False"; anything else is no
/// answer.
std::optional<bool> ParseBool(std::string_view s);
/// True for an optional sign followed by one or more ASCII digits and nothing else.
bool IsDecimal(std::string_view s);
/// A signed decimal that fits 32 bits, else 0.
int32_t ParseInt32(std::string_view str);
/// A signed decimal that fits 64 bits, else 0.
int64_t ParseInt64(std::string_view str);
/// The empty text for 0, else the decimal form.
std::string ParseStringZeroToEmpty(int64_t v);
/// h = 31 * h + b over the bytes of s, wrapping in 64 bits.
int64_t HashCode(std::string_view s);

}  // namespace korvex::baselib::util::stringutil
