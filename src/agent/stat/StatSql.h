#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/stat/StatTable.h"
#include "baselib/lang/pack/SqlRec.h"
#include "baselib/util/hmap/LongKeyLinkedMap.h"

namespace korvex::agent::stat {

/// Per database connection and SQL statement, the executions of the period, at most
/// stat_sql_max_count statements (a new one beyond is not counted).
class StatSql final : public StatTable {
 public:
  using Rec = korvex::baselib::lang::pack::SqlRec;

  StatSql();

  /// One execution of sql on dbc in the service urlHash; nothing for sql 0.
  void AddSqlTime(int32_t urlHash, int32_t dbc, int32_t sql, int32_t time, bool isErr);
  /// Rows fetched by sql on dbc; nothing for sql 0.
  void AddFetch(int32_t dbc, int32_t sql, int32_t fetch, int64_t fetchTime);

  void Send(int64_t now, PackSink& sink) override;
  void Clear() override { table_.Clear(); }
  /// Observer "StatSql": stat_sql_max_count again.
  void Run();
  int64_t Size() { return table_.Size(); }

 private:
  using Map = korvex::baselib::util::hmap::LongKeyLinkedMap<Rec>;
  static std::unique_ptr<Map> NewMap();
  Rec* FindOrAdd(Map& m, int32_t dbc, int32_t sql);

  PeriodMap<Map> table_;
  std::atomic<int32_t> limit_;
};

}  // namespace korvex::agent::stat
