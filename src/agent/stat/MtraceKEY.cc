/*
 * Hashes, compares and prints the multi-server caller key; the hash draws on the same five fields
 * that Equals compares, so equal keys hash alike.
 */
#include "agent/stat/MtraceKEY.h"

namespace korvex::agent::stat {

namespace hmap = korvex::baselib::util::hmap;

uint64_t MtraceKEY::Hash() const {
  // The fields are public, but changing one after the first call leaves the kept hash stale. A
  // hash that works out to 0 is simply computed again.
  if (hash_ == 0) {
    const auto p = static_cast<uint64_t>(CallerPcode);
    // Folds the upper half into the lower: a pcode of 0x100000005 gives 1 ^ 5 = 4.
    uint32_t h = static_cast<uint32_t>(p ^ (p >> 32));
    for (int32_t v : {CallerOkind, CallerSpec, CallerUrl, Url}) {
      h = 31u * h + static_cast<uint32_t>(v);
    }
    hash_ = static_cast<int32_t>(h + 28629151u);
  }
  return static_cast<uint64_t>(static_cast<int64_t>(hash_));
}

bool MtraceKEY::Equals(const hmap::LinkedKey* other) const {
  if (other == this) return true;
  const auto* o = hmap::SameTypeKey<MtraceKEY>(other);
  return o != nullptr && CallerPcode == o->CallerPcode && CallerOkind == o->CallerOkind &&
         CallerSpec == o->CallerSpec && CallerUrl == o->CallerUrl && Url == o->Url;
}

std::string MtraceKEY::ToString() const {
  return "MtraceKEY [callerPcode=" + std::to_string(CallerPcode) +
         ", callerOkind=" + std::to_string(CallerOkind) +
         ", callerSpec=" + std::to_string(CallerSpec) + ", callerUrl=" + std::to_string(CallerUrl) +
         ", url=" + std::to_string(Url) + "]";
}

}  // namespace korvex::agent::stat
