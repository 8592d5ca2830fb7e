#pragma once

#include <string>

namespace korvex {

// The text of an errno value, as strerror gives it, safe from any thread (strerror and
// std::error_code::message share one static buffer on this toolchain).
std::string ErrnoText(int err);

}  // namespace korvex
