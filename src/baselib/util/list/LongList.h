#pragma once

#include <cstdint>
#include <memory>

#include "baselib/util/list/ListTraits.h"
#include "baselib/util/list/TypedList.h"

namespace korvex::baselib::util::list {

class LongList : public TypedList<LongList, detail::LongTraits> {
 public:
  explicit LongList(int64_t capacity = 0) : TypedList(capacity) {}
  /// Has no effect.
  void Sort() {}
};

/// An empty list with room for `capacity` elements; a negative capacity raises an error.
std::unique_ptr<LongList> NewLongList(int64_t capacity);
std::unique_ptr<LongList> NewLongListDefault();

}  // namespace korvex::baselib::util::list
