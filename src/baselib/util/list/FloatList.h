#pragma once

#include <cstdint>
#include <memory>

#include "baselib/util/list/ListTraits.h"
#include "baselib/util/list/TypedList.h"

namespace korvex::baselib::util::list {

class FloatList : public TypedList<FloatList, detail::FloatTraits> {
 public:
  explicit FloatList(int64_t capacity = 0) : TypedList(capacity) {}
  /// Has no effect.
  void Sort() {}
};

/// An empty list with room for `capacity` elements; a negative capacity raises an error.
std::unique_ptr<FloatList> NewFloatList(int64_t capacity);
std::unique_ptr<FloatList> NewFloatListDefault();

}  // namespace korvex::baselib::util::list
