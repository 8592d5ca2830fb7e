#pragma once

#include "agent/counter/GuardedTask.h"
#include "agent/counter/TaskContext.h"
#include "baselib/lang/AppType.h"
#include "baselib/util/hmap/LongKeyLinkedMap.h"

namespace korvex::agent::counter {

/// The service meter's cycle as transaction figures: counts, times, apdex, rates, the response
/// time with its two percentile estimates, the caller meters, the hit map and its alerts.
class TaskTransaction final : public GuardedTask {
 public:
  TaskTransaction(const TaskContext& ctx, korvex::baselib::lang::AppType type);

  /// One cycle's rate and mean response time, kept for the 30-second mean.
  struct Item {
    double tps = 0;
    double rtime = 0;
  };

 private:
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;

  const TaskContext& ctx_;
  const korvex::baselib::lang::AppType type_;
  korvex::baselib::util::hmap::LongKeyLinkedMap<Item> avg30_;  // pack time -> Item, at most 6
};

}  // namespace korvex::agent::counter
