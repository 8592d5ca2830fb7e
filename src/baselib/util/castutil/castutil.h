#pragma once

#include <any>
#include <cstdint>

namespace korvex::baselib::util::castutil {

/// A 32-bit integer from an any value: a text (std::string, std::string_view or const char*) read
/// as a 64-bit decimal, or an int64_t, each cut to its low 32 bits; 0 for an empty value, a text
/// that does not parse and every other type.
int32_t CInt(const std::any& val);

}  // namespace korvex::baselib::util::castutil
