#pragma once

#include <cstdint>
#include <memory>

#include "baselib/util/list/ListTraits.h"
#include "baselib/util/list/TypedList.h"

namespace korvex::baselib::util::list {

class DoubleList : public TypedList<DoubleList, detail::DoubleTraits> {
 public:
  explicit DoubleList(int64_t capacity = 0) : TypedList(capacity) {}
  /// Has no effect.
  void Sort() {}
};

/// An empty list with room for `capacity` elements; a negative capacity raises an error.
std::unique_ptr<DoubleList> NewDoubleList(int64_t capacity);
std::unique_ptr<DoubleList> NewDoubleListDefault();

}  // namespace korvex::baselib::util::list
