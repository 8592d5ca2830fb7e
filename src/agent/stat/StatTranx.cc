/*
 * Sums finished transactions per service for one period. AddTransaction in the header reaches
 * Count through GetService, so lookup, sums and the profile decision happen under one hold of the
 * table's lock. Send moves the period's records into packs, and Run reloads the limit that
 * FindOrAdd applies to new services.
 */
#include "agent/stat/StatTranx.h"

#include <algorithm>

#include "agent/config/config.h"
#include "agent/stat/records.h"
#include "baselib/lang/pack/StatTransactionPack1.h"

namespace korvex::agent::stat {

namespace pack = korvex::baselib::lang::pack;
using pack::detail::AddTo;

StatTranx::StatTranx()
    : table_(NewMap()), limit_(korvex::agent::config::GetConfig()->ConfStat.StatTxMaxCount) {}

std::unique_ptr<StatTranx::Map> StatTranx::NewMap() { return std::make_unique<Map>(5001, 1.0f); }

void StatTranx::Run() { limit_.store(korvex::agent::config::GetConfig()->ConfStat.StatTxMaxCount); }

std::shared_ptr<StatTranx::Rec> StatTranx::FindOrAdd(Map& m, int32_t hash) {
  if (auto r = m.Get(hash); r.HasValue()) return r.Get();
  if (AtLimit(m.Size(), limit_.load(std::memory_order_relaxed))) return nullptr;
  auto r = std::make_shared<Rec>();
  r->Hash = hash;
  (void)m.Put(hash, r);
  return r;
}

void StatTranx::Count(Rec& s, korvex::baselib::lang::service::TxRecord& tx, int32_t rsCount,
                      int64_t rsTime) {
  AddTo(s.Count, 1);
  if (tx.Error != 0) AddTo(s.Error, 1);
  // Written back to tx, so the caller sees the 0 too, and done before the sums so that a negative
  // time cannot lower them.
  tx.Elapsed = std::max(tx.Elapsed, 0);
  const int32_t e = tx.Elapsed;
  AddTo(s.TimeSum, static_cast<int64_t>(e));
  s.TimeMax = std::max(s.TimeMax, e);
  // 0 stands for no time yet, so a 0 ms transaction never replaces a time seen.
  if (s.TimeMin == 0 || (e > 0 && e < s.TimeMin)) s.TimeMin = e;
  // Widened before multiplying, because an int32 square overflows from 46341 on. Times of 100 and
  // 50 add 10000 + 2500.
  AddTo(s.TimeStd, static_cast<int64_t>(e) * e);
  // A transaction with any other Apdex value counts in neither field.
  if (tx.Apdex == 2) AddTo(s.ApdexSatisfied, 1);
  if (tx.Apdex == 1) AddTo(s.ApdexTolerated, 1);
  AddTo(s.SqlCount, tx.SqlCount);
  AddTo(s.SqlTime, static_cast<int64_t>(tx.SqlTime));
  AddTo(s.SqlFetch, rsCount);
  AddTo(s.SqlFetchTime, rsTime);
  AddTo(s.HttpcCount, tx.HttpcCount);
  AddTo(s.HttpcTime, static_cast<int64_t>(tx.HttpcTime));
  AddTo(s.MallocSum, tx.Malloc);
  AddTo(s.CpuSum, static_cast<int64_t>(tx.CpuTime));
}

void StatTranx::Send(int64_t now, PackSink& sink) {
  // Read once before the send, so the lambda gives the same hash to each pack it fills.
  const int64_t spec = korvex::agent::config::GetConfig()->MtraceSpecHash;
  detail::SendPeriod<pack::StatTransactionPack1>(table_, &NewMap, now, sink, [&](auto& p) {
    p.Version = 4;
    p.Spec = spec;
  });
}

}  // namespace korvex::agent::stat
