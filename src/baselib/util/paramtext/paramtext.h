#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace korvex::baselib::util::paramtext {

// Key and value around the first occurrence of `sep`, found regardless of letter case, both
// trimmed; two empty texts when `sep` does not occur. An empty `sep` occurs at 0.
std::pair<std::string, std::string> ToPair(std::string_view s, std::string_view sep);

}  // namespace korvex::baselib::util::paramtext
