#pragma once

#include <cstdint>

#include "baselib/lang/step/Step.h"
#include "baselib/lang/step/step.h"

namespace korvex::agent::trace::internal {

/// Adds one, wrapping as 32-bit values do: indexes come from the probes.
inline void Inc(int32_t& v) { v = static_cast<int32_t>(static_cast<uint32_t>(v) + 1u); }

/// The numbering every collector shares: a step the probe numbered sets the running index, any
/// other step takes the running index and the current parent; then the running index moves on.
inline void NumberStep(korvex::baselib::lang::step::Step& st, int32_t& index, int32_t parent) {
  if (st.IsTrue(korvex::baselib::lang::step::FLAG_ALREADY_SET_INDEX)) {
    index = st.GetIndex();
  } else {
    st.SetIndex(index);
    st.SetParent(parent);
  }
  Inc(index);
}

/// A ring or chunk size from the configuration: at least one slot.
inline int32_t SlotCount(int64_t configured) {
  if (configured < 1) return 1;
  if (configured > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(configured);
}

}  // namespace korvex::agent::trace::internal

#include <memory>
#include <string>
#include <string_view>

#include "agent/config/Config.h"
#include "baselib/lang/pack/udp/UdpPack.h"
#include "baselib/lang/service/TxRecord.h"
#include "error/Error.h"

namespace korvex::agent::trace {
class TraceContext;
}

namespace korvex::agent::trace::internal {

/// The fields of the transaction record that the meters and the profile share, from an ended
/// context. Makes the context's Fields when it has none.
void FillTxRecord(TraceContext& ctx, korvex::baselib::lang::service::TxRecord& r);

/// The step builder of a step pack (every type but start, end and start-end); other types are
/// ignored. Runs under the dispatch lock.
void BuildStep(korvex::baselib::lang::pack::udp::UdpPack& p,
               const korvex::agent::config::Config& conf);

/// Without leading and trailing blanks.
inline std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

/// Trims blanks and cuts to at most max bytes.
inline std::string_view TrimCut(std::string_view s, size_t max) {
  s = Trim(s);
  return s.size() > max ? s.substr(0, max) : s;
}

/// The pack as the record its type code names; another kind raises korvex::Error.
template <class P>
P& As(korvex::baselib::lang::pack::udp::UdpPack& p) {
  auto* q = dynamic_cast<P*>(&p);
  if (q == nullptr) {
    throw korvex::Error("pack type " + std::to_string(p.GetPackType()) + " holds another kind");
  }
  return *q;
}

}  // namespace korvex::agent::trace::internal
