#pragma once

#include <string>

namespace korvex::baselib::util::hmap {

/// Enumerator of std::string elements; what it gives past its end is fixed per class.
class StringEnumer {
 public:
  virtual ~StringEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual std::string NextString() = 0;
};

}  // namespace korvex::baselib::util::hmap
