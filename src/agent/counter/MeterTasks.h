#pragma once

#include "agent/counter/GuardedTask.h"
#include "agent/counter/TaskContext.h"

namespace korvex::agent::counter {

/// Running transactions by age band; those past the lost time are ended.
class TaskActiveTranCount final : public GuardedTask {
 public:
  explicit TaskActiveTranCount(const TaskContext& ctx);

 private:
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;
  const TaskContext& ctx_;
};

/// The estimate of recently seen users, sent in its own pack.
class TaskRealtimeUser final : public GuardedTask {
 public:
  explicit TaskRealtimeUser(const TaskContext& ctx);

 private:
  bool Enabled(const korvex::agent::config::Config& conf) override;
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;
  const TaskContext& ctx_;
};

/// The HTTP-call meter's cycle: totals, the first 100 hosts, running calls per host.
class TaskHttpc final : public GuardedTask {
 public:
  explicit TaskHttpc(const TaskContext& ctx);

 private:
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;
  const TaskContext& ctx_;
};

/// The SQL meter's cycle: totals, the first 100 connections, running statements per connection.
class TaskSql final : public GuardedTask {
 public:
  explicit TaskSql(const TaskContext& ctx);

 private:
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;
  const TaskContext& ctx_;
};

}  // namespace korvex::agent::counter
