/*
 * Keeps the contexts of running transactions in a linked table keyed by transaction id and gives
 * the rest of the agent one process-wide instance of it. The free functions at the end all go
 * through that instance, which is built on first use. The dispatch lock is separate from the
 * table: nothing here takes it, so callers who read or change a context's fields must.
 */
#include "agent/trace/TraceContextManager.h"

#include <utility>

#include "agent/config/config.h"

namespace korvex::agent::trace {

namespace {
// The bound of the table when tx_max_count gives none: start packs come from outside and a
// table without a bound would grow with every transaction that never ends.
constexpr int32_t DEFAULT_TX_MAX_COUNT = 5000;
}  // namespace

TraceContextManager::TraceContextManager(int64_t capacity, float loadFactor, int32_t maxCount)
    : ctxTable(capacity, loadFactor) {
  ctxTable.SetMax(maxCount > 0 ? maxCount : DEFAULT_TX_MAX_COUNT);
}

std::mutex& TraceContextManager::CtxLock() {
  // Allocated and never freed, so a thread still running while statics are destroyed can lock it.
  static auto* mu = new std::mutex();
  return *mu;
}

std::vector<std::shared_ptr<TraceContext>> TraceContextManager::Snapshot() const {
  std::vector<std::shared_ptr<TraceContext>> out;
  ctxTable.Visit([&](int64_t n) { out.reserve(static_cast<size_t>(n)); },
                 [&](const auto& e) {
                   if (e.GetValue()) out.push_back(e.GetValue());
                 });
  return out;
}

void TraceContextManager::Clear() {
  // The snapshot's references keep the contexts alive while the table is emptied; each is then
  // moved into CloseTraceContext, leaving none behind here.
  std::vector<std::shared_ptr<TraceContext>> running = Snapshot();
  ctxTable.Clear();
  for (auto& ctx : running) CloseTraceContext(std::move(ctx));
}

TraceContextManager& GetTraceContextManager() {
  static TraceContextManager* manager = [] {
    const auto conf = korvex::agent::config::GetConfig();
    return new TraceContextManager(conf->TxDefaultCapacity, conf->TxDefaultLoadFactor,
                                   conf->TxMaxCount);
  }();
  return *manager;
}

std::shared_ptr<TraceContext> GetContext(int64_t txid) {
  return GetTraceContextManager().ctxTable.Get(txid).Get();
}

std::shared_ptr<TraceContext> PutContext(int64_t txid, std::shared_ptr<TraceContext> ctx) {
  return GetTraceContextManager().ctxTable.Put(txid, std::move(ctx)).Get();
}

std::shared_ptr<TraceContext> RemoveContext(int64_t txid) {
  return GetTraceContextManager().ctxTable.Remove(txid).Get();
}

bool ContainsTxid(int64_t txid) { return GetTraceContextManager().ctxTable.ContainsKey(txid); }

}  // namespace korvex::agent::trace
