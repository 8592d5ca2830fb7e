#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/trace/TraceContext.h"
#include "baselib/util/hmap/LongKeyLinkedMap.h"

namespace korvex::agent::trace {

/// The running transactions by transaction id, in start order. The table guards itself; at
/// its maximum, a new entry pushes out the oldest, which is simply let go.
class TraceContextManager {
 public:
  /// capacity below 1 is 1, a load factor not above 0 the default; maxCount 0 or less: no bound.
  TraceContextManager(int64_t capacity, float loadFactor, int32_t maxCount);

  /// Releases every context to the pool and empties the table.
  void Clear();

  /// The running contexts in start order, taken under the dispatch lock: fn(const TraceContext&)
  /// reads each one without racing with the dispatcher. fn must not take the dispatch lock (no
  /// TxPut, no RemoveLostContext): collect what to end and end it after the walk.
  template <class Fn>
  void ReadRunning(Fn&& fn) {
    std::lock_guard lock(CtxLock());
    for (const auto& ctx : Snapshot()) fn(static_cast<const TraceContext&>(*ctx));
  }
  /// The running contexts in start order. Reading their fields races with the dispatcher unless
  /// the reader holds the dispatch lock (ReadRunning does).
  std::vector<std::shared_ptr<TraceContext>> Snapshot() const;

  /// The dispatch lock: every change the dispatcher makes to running contexts happens under it.
  /// Not re-entrant.
  static std::mutex& CtxLock();

  korvex::baselib::util::hmap::LongKeyLinkedMap<TraceContext> ctxTable;
};

/// The process's table; its sizes come from the configuration when it is made (tx_default_capacity,
/// tx_load_factor, tx_max_count). Never destroyed.
TraceContextManager& GetTraceContextManager();

/// The running context of txid, or null.
std::shared_ptr<TraceContext> GetContext(int64_t txid);
/// Puts ctx under txid; the context it replaced, or null.
std::shared_ptr<TraceContext> PutContext(int64_t txid, std::shared_ptr<TraceContext> ctx);
/// Takes txid's context out of the table; null when there was none.
std::shared_ptr<TraceContext> RemoveContext(int64_t txid);
bool ContainsTxid(int64_t txid);

}  // namespace korvex::agent::trace
