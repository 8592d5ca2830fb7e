#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex::baselib::util::stringutil {

/// Text builder behind the text forms of maps, lists and packs. Not synchronised: one thread at a
/// time. Every append returns the buffer so that calls chain.
class StringBuffer {
 public:
  StringBuffer() = default;

  StringBuffer& Append(std::string_view str);
  /// Appends the printf-style formatting of the arguments.
  StringBuffer& AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  StringBuffer& AppendLine(std::string_view str);
  void Clear();
  const std::string& ToString() const { return buffer_; }

 private:
  std::string buffer_;
  // Tabs written before every appended text.
  int64_t indent_ = 0;
};

StringBuffer NewStringBuffer();

}  // namespace korvex::baselib::util::stringutil
