#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "baselib/util/hmap/Any.h"
#include "baselib/util/hmap/Enumeration.h"
#include "baselib/util/hmap/IntEnumer.h"
#include "baselib/util/hmap/PlainTable.h"
#include "baselib/util/hmap/hmap.h"
#include "error/Error.h"

namespace korvex::baselib::util::hmap {

/// Walks the int-keyed plain maps by `Type`: ELEMENT_TYPE_KEYS yields keys, ELEMENT_TYPE_VALUES
/// the 32-bit values (NextInt of any other Type gives 0). Past the end NextElement raises
/// `end_element`, NextInt `end_int`.
template <class Entry>
class PlainIntEnumer final : public IntEnumer, public Enumeration<int32_t> {
 public:
  PlainIntEnumer(PlainCursor<Entry> cursor, int64_t type, const char* end_element,
                 const char* end_int)
      : Type(type), cursor_(std::move(cursor)), end_element_(end_element), end_int_(end_int) {}

  bool HasMoreElements() override { return cursor_.HasMore(); }
  Any<int32_t> NextElement() override { return Any<int32_t>::Of(Step(end_element_)); }
  int32_t NextInt() override { return Step(end_int_); }

  const int64_t Type;

 private:
  int32_t Step(const char* end_text) {
    if constexpr (std::is_same_v<typename Entry::Stored, int32_t>) {
      if (Type == ELEMENT_TYPE_VALUES) {
        int32_t value = 0;
        if (cursor_.Next(&value) == nullptr) throw korvex::Error(end_text);
        return value;
      }
    }
    auto e = cursor_.Next();
    if (e == nullptr) throw korvex::Error(end_text);
    return Type == ELEMENT_TYPE_KEYS ? e->GetKey() : 0;
  }

  PlainCursor<Entry> cursor_;
  const char* end_element_;
  const char* end_int_;
};

}  // namespace korvex::baselib::util::hmap
