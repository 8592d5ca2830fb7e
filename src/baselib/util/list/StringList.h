#pragma once

#include <cstdint>
#include <memory>

#include "baselib/util/list/ListTraits.h"
#include "baselib/util/list/TypedList.h"

namespace korvex::baselib::util::list {

class StringList : public TypedList<StringList, detail::StringTraits> {
 public:
  explicit StringList(int64_t capacity = 0) : TypedList(capacity) {}
  /// Has no effect.
  void Sort() {}
};

/// An empty list with room for `capacity` elements; a negative capacity raises an error.
std::unique_ptr<StringList> NewStringList(int64_t capacity);
std::unique_ptr<StringList> NewStringListDefault();

}  // namespace korvex::baselib::util::list
