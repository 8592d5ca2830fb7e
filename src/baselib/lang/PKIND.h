#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/lang.h"

namespace korvex::baselib::lang {

/// Key of project code and object kind: Hash, Equals (a key of another type raises), CompareTo and
/// ToString. Not changed while a map holds it.
class PKIND final : public detail::PcodeKey<PKIND> {
 public:
  PKIND(int64_t pcode, int32_t second) : PCode(pcode), OKind(second) {}

  int32_t GetOid() const { return OKind; }

  int64_t PCode;
  int32_t OKind;
};

inline std::shared_ptr<PKIND> NewPKIND(int64_t pcode, int32_t second) {
  return std::make_shared<PKIND>(pcode, second);
}

}  // namespace korvex::baselib::lang
