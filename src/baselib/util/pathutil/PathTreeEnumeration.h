#pragma once

#include <any>

#include "baselib/util/pathutil/ENTRY.h"

namespace korvex::baselib::util::pathutil {

class PathTreeEnumeration {
 public:
  virtual ~PathTreeEnumeration() = default;
  virtual bool HasMoreElements() const = 0;
  // Empty when nothing is left; the walk ends when it climbs back to `top`.
  virtual std::any NextElement(const ENTRY* top) = 0;
};

}  // namespace korvex::baselib::util::pathutil
