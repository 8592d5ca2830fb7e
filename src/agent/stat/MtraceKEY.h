#pragma once

#include <cstdint>
#include <string>

#include "baselib/util/hmap/LinkedKey.h"

namespace korvex::agent::stat {

/// The key of a multi-server caller: its project, kind, spec and URL, and this service's URL.
class MtraceKEY final : public korvex::baselib::util::hmap::LinkedKey {
 public:
  MtraceKEY(int64_t callerPcode, int32_t callerOkind, int32_t callerSpec, int32_t callerUrl,
            int32_t url)
      : CallerPcode(callerPcode),
        CallerOkind(callerOkind),
        CallerSpec(callerSpec),
        CallerUrl(callerUrl),
        Url(url) {}

  // In wrapping 32-bit arithmetic: the folded pcode, then h = 31 x h + each int field, plus
  // 28629151; sign-extended. Computed once.
  uint64_t Hash() const override;
  bool Equals(const korvex::baselib::util::hmap::LinkedKey* other) const override;
  std::string ToString() const override;

  int64_t CallerPcode;
  int32_t CallerOkind;
  int32_t CallerSpec;
  int32_t CallerUrl;
  int32_t Url;

 private:
  mutable int32_t hash_ = 0;  // 0: not computed yet
};

}  // namespace korvex::agent::stat
