/*
 * Builds text in one string. Formatted text and lines both go through Append, so tabs are written
 * in one place only, and the newline of a line follows its text.
 */
#include "baselib/util/stringutil/StringBuffer.h"

#include <cstdarg>
#include <cstdio>

namespace korvex::baselib::util::stringutil {

StringBuffer NewStringBuffer() { return StringBuffer(); }

StringBuffer& StringBuffer::Append(std::string_view str) {
  if (indent_ > 0) buffer_.append(static_cast<size_t>(indent_), '\t');
  buffer_.append(str);
  return *this;
}

StringBuffer& StringBuffer::AppendFormat(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second pass needs a copy of its own, ended on every
  // path out.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return *this;
  }
  // n leaves out the closing zero: 255 characters still fit, 256 go to the larger string.
  if (static_cast<size_t>(n) < sizeof(small)) {
    va_end(again);
    return Append(std::string_view(small, static_cast<size_t>(n)));
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  big.resize(static_cast<size_t>(n));
  return Append(big);
}

StringBuffer& StringBuffer::AppendLine(std::string_view str) {
  Append(str);
  buffer_.push_back('\n');
  return *this;
}

void StringBuffer::Clear() {
  buffer_.clear();
  indent_ = 0;
}

}  // namespace korvex::baselib::util::stringutil
