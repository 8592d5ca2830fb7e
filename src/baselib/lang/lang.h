#pragma once

// Event levels and states with their name tables, and the key rules of PKIND and POID. The
// application types are in AppType.h.

#include <cstdint>
#include <map>
#include <string>

#include "baselib/util/hmap/LinkedKey.h"

namespace korvex::baselib::lang {

inline constexpr int32_t EVENT_LEVEL_NONE = 0;
inline constexpr int32_t EVENT_LEVEL_INFO = 10;
inline constexpr int32_t EVENT_LEVEL_WARNING = 20;
inline constexpr int32_t EVENT_LEVEL_CRITICAL = 30;

inline constexpr int32_t EVENT_STATUS_ON = 1;
inline constexpr int32_t EVENT_STATUS_OFF = 2;
inline constexpr int32_t EVENT_STATUS_DISABLED = 4;
inline constexpr int32_t EVENT_STATUS_ACKNOWLEDGE = 8;

// Read-only once made; made on first use.
inline const std::map<int32_t, std::string>& EventLevelName() {
  static const std::map<int32_t, std::string> names = {{EVENT_LEVEL_CRITICAL, "CRITICAL"},
                                                       {EVENT_LEVEL_WARNING, "WARNING"},
                                                       {EVENT_LEVEL_INFO, "INFO"},
                                                       {EVENT_LEVEL_NONE, "NONE"}};
  return names;
}
inline const std::map<std::string, int32_t>& EventLevelValue() {
  static const std::map<std::string, int32_t> values = {{"CRITICAL", EVENT_LEVEL_CRITICAL},
                                                        {"WARNING", EVENT_LEVEL_WARNING},
                                                        {"INFO", EVENT_LEVEL_INFO},
                                                        {"NONE", EVENT_LEVEL_NONE}};
  return values;
}
inline const std::map<int32_t, std::string>& EventStatusName() {
  static const std::map<int32_t, std::string> names = {{EVENT_STATUS_ON, "ON"},
                                                       {EVENT_STATUS_OFF, "OFF"},
                                                       {EVENT_STATUS_DISABLED, "DISABLED"},
                                                       {EVENT_STATUS_ACKNOWLEDGE, "ACKNOWLEDGE"}};
  return names;
}
inline const std::map<std::string, int32_t>& EventStatusValue() {
  static const std::map<std::string, int32_t> values = {{"ON", EVENT_STATUS_ON},
                                                        {"OFF", EVENT_STATUS_OFF},
                                                        {"DISABLED", EVENT_STATUS_DISABLED},
                                                        {"ACKNOWLEDGE", EVENT_STATUS_ACKNOWLEDGE}};
  return values;
}

// The rules PKIND and POID share: a project code and one 32-bit field.
namespace detail {

// 961 + 31 x second + (pcode XOR (pcode >>> 32)), in 64-bit arithmetic with wrap-around.
inline uint64_t PcodeHash(int64_t pcode, int32_t second) {
  const auto p = static_cast<uint64_t>(pcode);
  return 961u + 31u * static_cast<uint64_t>(static_cast<int64_t>(second)) + (p ^ (p >> 32));
}

// The sign of the pcode difference (64-bit, wrapping), then of the second field's (32-bit,
// wrapping).
inline int PcodeCompare(int64_t pcode, int32_t second, int64_t other_pcode, int32_t other_second) {
  const auto dp =
      static_cast<int64_t>(static_cast<uint64_t>(pcode) - static_cast<uint64_t>(other_pcode));
  if (dp != 0) return dp < 0 ? -1 : 1;
  const auto ds =
      static_cast<int32_t>(static_cast<uint32_t>(second) - static_cast<uint32_t>(other_second));
  if (ds != 0) return ds < 0 ? -1 : 1;
  return 0;
}

// "[ pcode , second ]" and a line end.
inline std::string PcodeText(int64_t pcode, int32_t second) {
  return "[ " + std::to_string(pcode) + " , " + std::to_string(second) + " ]\n";
}

// The operations of PKIND and POID; D has the fields PCode and a second one read by GetOid.
template <class D>
class PcodeKey : public korvex::baselib::util::hmap::LinkedKey {
 public:
  uint64_t Hash() const override { return PcodeHash(self().PCode, self().GetOid()); }
  bool Equals(const korvex::baselib::util::hmap::LinkedKey* other) const override {
    if (other == this) return true;
    const D* o = korvex::baselib::util::hmap::SameTypeKey<D>(other);
    return o != nullptr && self().PCode == o->PCode && self().GetOid() == o->GetOid();
  }
  int CompareTo(const D& o) const {
    return PcodeCompare(self().PCode, self().GetOid(), o.PCode, o.GetOid());
  }
  std::string ToString() const override { return PcodeText(self().PCode, self().GetOid()); }
  int64_t GetPCode() const { return self().PCode; }

 private:
  const D& self() const { return static_cast<const D&>(*this); }
};

}  // namespace detail

}  // namespace korvex::baselib::lang
