/*
 * Sums SQL executions and fetched rows per connection and statement for one period. AddSqlTime and
 * AddFetch share FindOrAdd, so both add to the same record and both stop at the same limit. Send
 * passes the table on with NewMap for the next period, and Run reloads the limit.
 */
#include "agent/stat/StatSql.h"

#include <algorithm>
#include <limits>

#include "agent/config/config.h"
#include "agent/stat/records.h"
#include "baselib/lang/pack/StatSqlPack.h"
#include "baselib/lang/pack/TimeCount.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::stat {

namespace pack = korvex::baselib::lang::pack;
namespace logutil = korvex::util::logutil;
using pack::detail::AddTo;

StatSql::StatSql()
    : table_(NewMap()), limit_(korvex::agent::config::GetConfig()->ConfStat.StatSqlMaxCount) {}

std::unique_ptr<StatSql::Map> StatSql::NewMap() { return std::make_unique<Map>(101, 0.75f); }

void StatSql::Run() { limit_.store(korvex::agent::config::GetConfig()->ConfStat.StatSqlMaxCount); }

// The returned record lives in m, which the caller's lock keeps in place.
StatSql::Rec* StatSql::FindOrAdd(Map& m, int32_t dbc, int32_t sql) {
  // Connection 7 and statement 21 give 7 x 2^32 + 21 = 30064771093. The statement is taken as
  // unsigned, so a negative hash cannot alter the connection half.
  const int64_t key = PairKey(dbc, sql);
  if (auto r = m.Get(key); r.HasValue()) return r.Get().get();
  // Known pairs have already returned above, so a full table refuses only new ones, and callers
  // have to handle the null.
  if (AtLimit(m.Size(), limit_.load(std::memory_order_relaxed))) return nullptr;
  auto r = std::make_shared<Rec>();
  r->SetDbcSql(dbc, sql);
  r->TimeMin = std::numeric_limits<int32_t>::max();
  // Taken before the move below, which leaves r empty.
  Rec* raw = r.get();
  (void)m.Put(key, std::move(r));
  return raw;
}

void StatSql::AddSqlTime(int32_t urlHash, int32_t dbc, int32_t sql, int32_t time, bool isErr) {
  if (sql == 0) return;
  logutil::Guard("KX531", "StatSql.addSqlTime Error", [&] {
    table_.With([&](Map& m) {
      Rec* r = FindOrAdd(m, dbc, sql);
      if (r != nullptr) detail::AddTime(*r, time, isErr, urlHash);
    });
  });
}

void StatSql::AddFetch(int32_t dbc, int32_t sql, int32_t fetch, int64_t fetchTime) {
  if (sql == 0) return;
  table_.With([&](Map& m) {
    Rec* r = FindOrAdd(m, dbc, sql);
    if (r == nullptr) return;
    AddTo(r->FetchCount, static_cast<int64_t>(fetch));
    AddTo(r->FetchTime, fetchTime);
  });
}

void StatSql::Send(int64_t now, PackSink& sink) {
  logutil::Guard("KX532", "StatSql.Send Error", [&] {
    detail::SendPeriod<pack::StatSqlPack>(table_, &NewMap, now, sink, [](auto&) {});
  });
}

}  // namespace korvex::agent::stat
