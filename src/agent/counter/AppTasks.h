#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/counter/GuardedTask.h"
#include "agent/counter/TaskContext.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::counter {

/// The sums of the applications' active-statistics answers: a cycle schedules the query 4000 ms
/// ahead, the sums start again from zero when it goes out, and the next cycle carries the answers
/// that came in between.
class TaskActiveStatsForPython final : public GuardedTask {
 public:
  explicit TaskActiveStatsForPython(const TaskContext& ctx);
  ~TaskActiveStatsForPython() override;

 private:
  bool Enabled(const korvex::agent::config::Config& conf) override;
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;
  void Collect(korvex::baselib::util::sync::LoopThread& self);
  void Query(korvex::baselib::util::sync::LoopThread& self);

  const TaskContext& ctx_;
  std::mutex mux_;
  std::condition_variable due_;              // nextActiveStatsTime_ changed, or a stop
  std::array<int16_t, 5> activeStatsAcc_{};  // guarded by mux_
  int64_t nextActiveStatsTime_ = 0;          // guarded by mux_; 0: none due
  // Declared last: their threads use the members above until joined.
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> collector_;
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> query_;
};

/// The applications' DB connection pools: asked every 5000 ms on its own thread; a cycle takes
/// the pools the answers put into the connection-pool meter.
class TaskDbPoolForPython final : public GuardedTask {
 public:
  explicit TaskDbPoolForPython(const TaskContext& ctx);
  ~TaskDbPoolForPython() override;

 private:
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;

  const TaskContext& ctx_;
  std::mutex mu_;
  std::condition_variable stop_;
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> query_;
};

/// Lets the app-context statistics send the cycle's counts.
class TaskAppCtxStat final : public GuardedTask {
 public:
  explicit TaskAppCtxStat(const TaskContext& ctx);

 private:
  bool Enabled(const korvex::agent::config::Config& conf) override;
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;

  const TaskContext& ctx_;
};

}  // namespace korvex::agent::counter
