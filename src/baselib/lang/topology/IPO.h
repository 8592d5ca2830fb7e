#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvex::baselib::lang::topology {

/// An address text split into host and port.
struct IPO {
  std::string IP;
  std::string Port;
};

/// Splits at the last ":", or the last "." when there is none; nothing when neither occurs.
std::optional<IPO> getIPPORT(std::string_view address);

/// The port text as a decimal number; 0 for anything else ("*").
int32_t ParsePort(std::string_view port);

}  // namespace korvex::baselib::lang::topology
