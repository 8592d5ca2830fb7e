#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "baselib/lang/variable/variable.h"
#include "baselib/util/hmap/LinkedKey.h"

namespace korvex::baselib::lang::variable {

/// Key of three 32-bit integers. Not changed while a map holds it.
class I3 final : public korvex::baselib::util::hmap::LinkedKey {
 public:
  I3(int32_t v1, int32_t v2, int32_t v3) : V1(v1), V2(v2), V3(v3) {}

  // 29791 + 961 x V1 + 31 x V2 + V3 (32-bit, wrapping), sign-extended.
  uint64_t Hash() const override { return detail::TupleHash({V1, V2, V3}); }
  // A map holds one key type: a key of another type raises.
  bool Equals(const korvex::baselib::util::hmap::LinkedKey* other) const override {
    if (other == this) return true;
    const auto* o = korvex::baselib::util::hmap::SameTypeKey<I3>(other);
    return o != nullptr && V1 == o->V1 && V2 == o->V2 && V3 == o->V3;
  }
  int CompareTo(const I3& o) const {
    return detail::TupleCompare({V1, V2, V3}, {o.V1, o.V2, o.V3});
  }
  std::string ToString() const override { return detail::TupleText({V1, V2, V3}); }

  // V1, V2 and V3, 4 bytes each, big-endian.
  std::vector<uint8_t> ToBytes() const { return detail::TupleBytes({V1, V2, V3}); }
  // From the first 12 bytes; a shorter array raises and leaves the key unchanged.
  I3& ToObject(std::span<const uint8_t> bytes) {
    const int32_t v1 = detail::TupleValue(bytes, 0);
    const int32_t v2 = detail::TupleValue(bytes, 1);
    const int32_t v3 = detail::TupleValue(bytes, 2);
    V1 = v1;
    V2 = v2;
    V3 = v3;
    return *this;
  }

  int32_t V1;
  int32_t V2;
  int32_t V3;
};

inline std::shared_ptr<I3> NewI3(int32_t v1, int32_t v2, int32_t v3) {
  return std::make_shared<I3>(v1, v2, v3);
}

}  // namespace korvex::baselib::lang::variable
