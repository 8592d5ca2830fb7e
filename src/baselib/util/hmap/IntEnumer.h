#pragma once

#include <cstdint>

namespace korvex::baselib::util::hmap {

/// Enumerator of int32_t elements; what it gives past its end is fixed per class.
class IntEnumer {
 public:
  virtual ~IntEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual int32_t NextInt() = 0;
};

}  // namespace korvex::baselib::util::hmap
