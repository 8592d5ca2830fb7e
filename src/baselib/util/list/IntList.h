#pragma once

#include <cstdint>
#include <memory>

#include "baselib/util/list/ListTraits.h"
#include "baselib/util/list/TypedList.h"

namespace korvex::baselib::util::list {

class IntList : public TypedList<IntList, detail::IntTraits> {
 public:
  explicit IntList(int64_t capacity = 0) : TypedList(capacity) {}
};

/// An empty list with room for `capacity` elements; a negative capacity raises an error.
std::unique_ptr<IntList> NewIntList(int64_t capacity);
std::unique_ptr<IntList> NewIntListDefault();

}  // namespace korvex::baselib::util::list
