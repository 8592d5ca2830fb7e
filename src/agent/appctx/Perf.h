#pragma once

#include <cstdint>

namespace korvex::agent::appctx {

/// The counts of one application context in the current counter cycle.
struct Perf {
  int32_t Cnt = 0;
  int32_t Err = 0;
  int64_t TimeSum = 0;
  int32_t Tolerated = 0;
  int32_t Satisfied = 0;
};

}  // namespace korvex::agent::appctx
