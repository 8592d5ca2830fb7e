#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/lang.h"

namespace korvex::baselib::lang {

/// Key of project code and object id: Hash, Equals (a key of another type raises), CompareTo and
/// ToString. Not changed while a map holds it.
class POID final : public detail::PcodeKey<POID> {
 public:
  POID(int64_t pcode, int32_t second) : PCode(pcode), Oid(second) {}

  int32_t GetOid() const { return Oid; }

  int64_t PCode;
  int32_t Oid;
};

inline std::shared_ptr<POID> NewPOID(int64_t pcode, int32_t second) {
  return std::make_shared<POID>(pcode, second);
}

}  // namespace korvex::baselib::lang
