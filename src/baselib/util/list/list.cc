/*
 * Compares two rows of a child column to break ties in a sort, and builds empty columns of the
 * five kinds. Both comparison entry points share one template and differ only in how they order
 * doubles. The factories return sole ownership to the caller.
 */
#include "baselib/util/list/list.h"

#include "baselib/util/compare/compare.h"
#include "baselib/util/list/DoubleList.h"
#include "baselib/util/list/FloatList.h"
#include "baselib/util/list/IntList.h"
#include "baselib/util/list/LongList.h"
#include "baselib/util/list/StringList.h"
#include "baselib/util/list/TypedList.h"
#include "error/Error.h"

namespace korvex::baselib::util::list {
namespace {

// `i1` and `i2` are row positions in `child`, so the child needs a row for each position being
// sorted.
template <typename DoubleOrder>
int CompareChildWith(const AnyList* child, bool ord, int64_t i1, int64_t i2, DoubleOrder order) {
  if (child == nullptr) throw Error("no child list to break the tie");
  // Swapping the rows reverses the result for text and numbers alike: values 3 and 5 give -1 with
  // `ord` set and 1 with it clear.
  if (!ord) std::swap(i1, i2);
  if (child->GetType() == ANYLIST_STRING) {
    return compare::CompareToString(child->GetString(i1), child->GetString(i2));
  }
  return order(child->GetDouble(i1), child->GetDouble(i2));
}

}  // namespace

int CompareChild(const AnyList* child, bool ord, int64_t i1, int64_t i2) {
  return CompareChildWith(child, ord, i1, i2, compare::CompareToDouble);
}

namespace detail {

// std::sort needs a consistent order, and a comparison that answers -1 for NaN from either side
// would break that. OrderFloating gives NaN a fixed place instead.
int OrderChild(const AnyList* child, bool ord, int64_t i1, int64_t i2) {
  return CompareChildWith(child, ord, i1, i2, OrderFloating<double>);
}

}  // namespace detail

// A negative or too large capacity raises its error inside the list's constructor; the Default
// variants start at 0 and grow on the first append.
std::unique_ptr<IntList> NewIntList(int64_t capacity) {
  return std::make_unique<IntList>(capacity);
}
std::unique_ptr<IntList> NewIntListDefault() { return std::make_unique<IntList>(0); }
std::unique_ptr<LongList> NewLongList(int64_t capacity) {
  return std::make_unique<LongList>(capacity);
}
std::unique_ptr<LongList> NewLongListDefault() { return std::make_unique<LongList>(0); }
std::unique_ptr<FloatList> NewFloatList(int64_t capacity) {
  return std::make_unique<FloatList>(capacity);
}
std::unique_ptr<FloatList> NewFloatListDefault() { return std::make_unique<FloatList>(0); }
std::unique_ptr<DoubleList> NewDoubleList(int64_t capacity) {
  return std::make_unique<DoubleList>(capacity);
}
std::unique_ptr<DoubleList> NewDoubleListDefault() { return std::make_unique<DoubleList>(0); }
std::unique_ptr<StringList> NewStringList(int64_t capacity) {
  return std::make_unique<StringList>(capacity);
}
std::unique_ptr<StringList> NewStringListDefault() { return std::make_unique<StringList>(0); }

}  // namespace korvex::baselib::util::list
