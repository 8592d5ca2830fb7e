#pragma once

#include <string>

namespace korvex::baselib::util::uuidutil {

// A random (version 4) UUID as 36 lower-case characters in groups of 8-4-4-4-12 hexadecimal
// digits, from the operating system's random source; the empty text when that source fails.
std::string Generate();

}  // namespace korvex::baselib::util::uuidutil
