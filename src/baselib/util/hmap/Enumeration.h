#pragma once

#include "baselib/util/hmap/Any.h"

namespace korvex::baselib::util::hmap {

/// Enumerator of values or entries; what it gives past its end is fixed per class.
template <class T>
class Enumeration {
 public:
  virtual ~Enumeration() = default;
  virtual bool HasMoreElements() = 0;
  virtual Any<T> NextElement() = 0;
};

}  // namespace korvex::baselib::util::hmap
