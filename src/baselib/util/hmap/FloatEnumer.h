#pragma once

namespace korvex::baselib::util::hmap {

/// Enumerator of float elements; what it gives past its end is fixed per class.
class FloatEnumer {
 public:
  virtual ~FloatEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual float NextFloat() = 0;
};

}  // namespace korvex::baselib::util::hmap
