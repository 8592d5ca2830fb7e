#pragma once

#include <cstdint>
#include <string_view>

namespace korvex::extension::otlp::span {

/// Nodes a detachment returns beyond the first: 1 + DEFAULT_CHILD_NODE_MAX at most.
inline constexpr int32_t DEFAULT_CHILD_NODE_MAX = 1024;
/// Most spans, and most orphans, one trace tree keeps.
inline constexpr int64_t DEFAULT_SPAN_SIZE = 2048;
/// Most trace trees a new collector keeps.
inline constexpr int64_t DEFAULT_TRACE_SIZE = 2048;

}  // namespace korvex::extension::otlp::span
