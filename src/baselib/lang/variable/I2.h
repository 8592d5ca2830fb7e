#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "baselib/lang/variable/variable.h"
#include "baselib/util/hmap/LinkedKey.h"

namespace korvex::baselib::lang::variable {

/// Key of two 32-bit integers. Not changed while a map holds it.
class I2 final : public korvex::baselib::util::hmap::LinkedKey {
 public:
  I2(int32_t v1, int32_t v2) : V1(v1), V2(v2) {}

  // 961 + 31 x V2 + V1 (32-bit, wrapping), sign-extended.
  uint64_t Hash() const override { return detail::TupleHash({V2, V1}); }
  // A map holds one key type: a key of another type raises.
  bool Equals(const korvex::baselib::util::hmap::LinkedKey* other) const override {
    if (other == this) return true;
    const auto* o = korvex::baselib::util::hmap::SameTypeKey<I2>(other);
    return o != nullptr && V1 == o->V1 && V2 == o->V2;
  }
  int CompareTo(const I2& o) const { return detail::TupleCompare({V1, V2}, {o.V1, o.V2}); }
  std::string ToString() const override { return detail::TupleText({V1, V2}); }

  // V1 and V2, 4 bytes each, big-endian.
  std::vector<uint8_t> ToBytes() const { return detail::TupleBytes({V1, V2}); }
  // From the first 8 bytes; a shorter array raises and leaves the key unchanged.
  I2& ToObject(std::span<const uint8_t> bytes) {
    const int32_t v1 = detail::TupleValue(bytes, 0);
    const int32_t v2 = detail::TupleValue(bytes, 1);
    V1 = v1;
    V2 = v2;
    return *this;
  }

  int32_t V1;
  int32_t V2;
};

inline std::shared_ptr<I2> NewI2(int32_t v1, int32_t v2) { return std::make_shared<I2>(v1, v2); }

}  // namespace korvex::baselib::lang::variable
