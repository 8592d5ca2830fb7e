#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/stat/HTTPC.h"
#include "agent/stat/StatTable.h"
#include "baselib/lang/pack/HttpcRec.h"
#include "baselib/util/hmap/LinkedMap.h"

namespace korvex::agent::stat {

/// Per outgoing call target, the calls of the period, at most stat_httpc_max_count targets (a
/// new one beyond is not counted).
class StatHttpc final : public StatTable {
 public:
  using Rec = korvex::baselib::lang::pack::HttpcRec;

  StatHttpc();

  /// One call to (httpcUrlHash, host, port) from the service serviceUrlHash; nothing for URL
  /// hash 0.
  void AddHttpcTime(int32_t serviceUrlHash, int32_t httpcUrlHash, int32_t httpcHost,
                    int32_t httpcPort, int32_t time, bool isErr);

  void Send(int64_t now, PackSink& sink) override;
  void Clear() override { table_.Clear(); }
  /// Observer "StatHttpc": stat_httpc_max_count again.
  void Run();
  int64_t Size() { return table_.Size(); }

 private:
  using Map = korvex::baselib::util::hmap::LinkedMap<Rec>;
  static std::unique_ptr<Map> NewMap();

  PeriodMap<Map> table_;
  std::atomic<int32_t> limit_;
};

}  // namespace korvex::agent::stat
