#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace korvex::baselib::util::pathutil {

inline constexpr int64_t PATHTREE_TYPE_PATHS = 1;
inline constexpr int64_t PATHTREE_TYPE_VALUES = 2;
inline constexpr int64_t PATHTREE_TYPE_ENTRIES = 3;

/// The non-empty elements joined with "/" and cleaned as a path: separators collapsed, "." and
/// ".." resolved (".." above a rooted path dropped), no trailing "/"; "" when every element is
/// empty, "." when nothing is left.
std::string Join(std::initializer_list<std::string_view> elems);

}  // namespace korvex::baselib::util::pathutil
