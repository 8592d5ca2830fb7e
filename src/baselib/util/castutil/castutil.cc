/*
 * Reads an any value as an int32_t by probing the supported stored types in turn, with 0 when none
 * matches.
 */
#include "baselib/util/castutil/castutil.h"

#include <string>
#include <string_view>

#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::util::castutil {
namespace {

// Drops the high half: 2^32 + 5 becomes 5, and 2^31 becomes INT32_MIN.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

}  // namespace

int32_t CInt(const std::any& val) {
  if (const auto* s = std::any_cast<std::string>(&val)) return Low32(stringutil::ParseInt64(*s));
  if (const auto* s = std::any_cast<std::string_view>(&val)) {
    return Low32(stringutil::ParseInt64(*s));
  }
  // A null pointer gives 0 without reaching the parser.
  if (const auto* s = std::any_cast<const char*>(&val)) {
    return *s == nullptr ? 0 : Low32(stringutil::ParseInt64(*s));
  }
  if (const auto* v = std::any_cast<int64_t>(&val)) return Low32(*v);
  return 0;
}

}  // namespace korvex::baselib::util::castutil
