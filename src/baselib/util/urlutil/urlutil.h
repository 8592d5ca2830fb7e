#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvex::baselib::util::urlutil {

struct HostPortSplit {
  std::string Host;
  std::string Port;
  bool Found = false;
};

// Splits at the first ":"; without one the whole text is the host.
HostPortSplit ParsePort(std::string_view text);

// Percent-decoding: "%XY" becomes the byte; with `plus_as_space` a "+" becomes a blank.
// Empty when an escape is malformed.
std::optional<std::string> Unescape(std::string_view text, bool plus_as_space);
// The same into out, which keeps its room; false (out left undefined) when an escape is
// malformed.
bool UnescapeInto(std::string_view text, bool plus_as_space, std::string& out);

}  // namespace korvex::baselib::util::urlutil
