#pragma once

#include <cstdint>

namespace korvex::baselib::util::hmap {

/// Enumerator of int64_t elements; what it gives past its end is fixed per class.
class LongEnumer {
 public:
  virtual ~LongEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual int64_t NextLong() = 0;
};

}  // namespace korvex::baselib::util::hmap
