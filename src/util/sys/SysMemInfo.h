#pragma once

#include <cstdint>

namespace korvex::util::sys {

/// Host memory and swap in bytes.
struct SysMemInfo {
  uint64_t VirtualTotal = 0;
  uint64_t VirtualUsed = 0;
  uint64_t VirtualFree = 0;
  double VirtualUsedPercent = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
  double SwapUsedPercent = 0;
};

}  // namespace korvex::util::sys
