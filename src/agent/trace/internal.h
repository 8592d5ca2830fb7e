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

/// Adds b to a, wrapping as 32-bit values do: the figures come from the probes.
inline void Add32(int32_t& a, int64_t b) {
  a = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

/// a - b wrapped as two's complement: the times of packs are a peer's and may be anything.
inline int64_t Sub64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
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
#include <type_traits>
#include <typeinfo>

#include "agent/config/Config.h"
#include "agent/trace/IProfileCollector.h"
#include "baselib/lang/pack/udp/UdpPack.h"
#include "baselib/lang/service/TxRecord.h"
#include "baselib/util/stringutil/stringutil.h"
#include "baselib/util/urlutil/URL.h"
#include "error/Error.h"

namespace korvex::agent::trace {
class TraceContext;
}

namespace korvex::agent::trace::internal {

/// The fields of the transaction record that the meters and the profile share, from an ended
/// context. Makes the context's Fields when it has none.
void FillTxRecord(TraceContext& ctx, korvex::baselib::lang::service::TxRecord& r);
/// FillTxRecord without Fields, which the meters do not read: the dispatcher leaves the map,
/// made on the decoding thread, to the profile worker, which writes it.
void FillTxFigures(const TraceContext& ctx, korvex::baselib::lang::service::TxRecord& r);

/// The step builder of a step pack (every type but start, end and start-end); other types are
/// ignored. Runs under the dispatch lock.
void BuildStep(korvex::baselib::lang::pack::udp::UdpPack& p,
               const korvex::agent::config::Config& conf);

enum class NameMode { kStart, kStartEnd, kApi };

/// Names the transaction of ctx.ServiceURL (normalised path, host, query string), sets
/// ServiceName, ServiceHash, OriginURL, AppCtx, HttpHost and HttpMethod and sends their texts.
/// True when the method is on ignore_http_method: kStart and kStartEnd stop there, kApi marks
/// the context static and goes on.
bool NameService(TraceContext& ctx, std::string_view method,
                 const korvex::agent::config::Config& conf, NameMode mode);
/// [protocol "://"] host [":" port] path ["?" query] of a referer.
std::string RefererText(const korvex::baselib::util::urlutil::URL& u);
/// The caller's project code, kind and object id from the base-32 parts of a caller key.
void SplitPoidKey(std::string_view key, TraceContext& ctx);

/// Adds the step to the context's collector; a step that carries an error (heavy) is kept up to
/// the maximum count.
void KeepStep(TraceContext& ctx, StepPtr st, bool heavy);
/// The SQL step kind of a statement kind: select 48, update 32, anything else 16.
uint8_t SqlXtype(uint8_t kind);

/// Without leading and trailing blanks (" \t\r\n").
inline std::string_view Trim(std::string_view s) {
  // Several calls per pack: a compare at each end rather than a search of the blanks per byte.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0;
  size_t e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

/// Trims blanks and cuts to at most max bytes, never inside a UTF-8 character.
inline std::string_view TrimCut(std::string_view s, size_t max) {
  return korvex::baselib::util::stringutil::CutUtf8(Trim(s), max);
}

/// The pack as the record its type code names; another kind raises korvex::Error.
template <class P>
P& As(korvex::baselib::lang::pack::udp::UdpPack& p) {
  // A final record is the object's own type or not at all: comparing the type is one load and
  // compare per pack, where the cast walked the class tree.
  if constexpr (std::is_final_v<P>) {
    if (typeid(p) == typeid(P)) return static_cast<P&>(p);
  } else if (auto* q = dynamic_cast<P*>(&p)) {
    return *q;
  }
  throw korvex::Error("pack type " + std::to_string(p.GetPackType()) + " holds another kind");
}

}  // namespace korvex::agent::trace::internal
