#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Package-private pieces, exposed for the package's own tests.
namespace korvex::baselib::util::dateutil::detail {

// Unset, empty and exactly "default" keep the system clock; any other value asks for the cached
// one.
bool SyncTimeWanted(const std::optional<std::string>& mode) noexcept;

// double to int64 truncating toward zero; NaN gives 0, values out of range the nearest bound.
int64_t SaturatingTruncate(double v) noexcept;

}  // namespace korvex::baselib::util::dateutil::detail
