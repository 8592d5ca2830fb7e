#pragma once

// Helpers of this package's tests.

#include <cstdint>
#include <vector>

#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/Pack.h"

namespace korvex::baselib::lang::pack::packtest {

// The short-form header of a pack whose identity and time are all 0.
inline constexpr const char* kZeroHeader = "00 00 00 00 00 00 00 00 00 00 00 00 00 | ";

// What the pack's Write appends: header and body, without the type code.
inline std::vector<uint8_t> Written(Pack& p) {
  io::DataOutputX out;
  p.Write(out);
  return out.TakeByteArray();
}

}  // namespace korvex::baselib::lang::pack::packtest
