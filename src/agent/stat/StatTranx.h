#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/stat/StatTable.h"
#include "baselib/lang/pack/TransactionRec.h"
#include "baselib/lang/service/TxRecord.h"
#include "baselib/util/hmap/IntKeyLinkedMap.h"

namespace korvex::agent::stat {

/// Per service hash, the transactions that ended in the period, at most stat_tx_max_count
/// services (a new one beyond is not counted).
class StatTranx final : public StatTable {
 public:
  using Rec = korvex::baselib::lang::pack::TransactionRec;

  StatTranx();

  /// fn(record) on the service's record under the table's lock, the record made when the
  /// service is new; false, fn not run, when the table is full and the service new.
  template <class Fn>
  bool GetService(int32_t hash, Fn&& fn) {
    return table_.With([&](Map& m) {
      auto r = FindOrAdd(m, hash);
      if (r == nullptr) return false;
      fn(*r);
      return true;
    });
  }

  /// Counts a finished transaction in its service's record (a negative Elapsed becomes 0 in tx;
  /// rsCount and rsTime are the context's result-set rows and time), then asks
  /// decide(profiled) whether the profile is sent; a true answer marks the record profiled.
  /// False when the service was not counted (table full): the caller sends without deciding.
  template <class Decide>
  bool AddTransaction(korvex::baselib::lang::service::TxRecord& tx, int32_t rsCount, int64_t rsTime,
                      Decide&& decide) {
    return GetService(tx.Service, [&](Rec& s) {
      Count(s, tx, rsCount, rsTime);
      if (decide(s.Profiled)) s.Profiled = true;
    });
  }

  void Send(int64_t now, PackSink& sink) override;
  void Clear() override { table_.Clear(); }
  /// Observer "StatTranx": stat_tx_max_count again.
  void Run();
  int64_t Size() { return table_.Size(); }

 private:
  using Map = korvex::baselib::util::hmap::IntKeyLinkedMap<Rec>;
  static std::unique_ptr<Map> NewMap();
  std::shared_ptr<Rec> FindOrAdd(Map& m, int32_t hash);
  static void Count(Rec& s, korvex::baselib::lang::service::TxRecord& tx, int32_t rsCount,
                    int64_t rsTime);

  PeriodMap<Map> table_;
  std::atomic<int32_t> limit_;
};

}  // namespace korvex::agent::stat
