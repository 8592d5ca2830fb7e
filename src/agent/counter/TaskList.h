#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "agent/counter/Task.h"
#include "agent/counter/TaskContext.h"
#include "baselib/lang/AppType.h"

namespace korvex::agent::counter {

/// The counter tasks in the order the cycle runs them.
enum class TaskKind {
  Transaction,
  ActiveTranCount,
  RealtimeUser,
  Httpc,
  Sql,
  AgentInfo,
  Proc,
  HeapMem,
  PackVersion,
  SystemPerf,
  SystemPerfKube,
  ActiveStatsForPython,
  DbPoolForPython,
  ActiveStatShm,
  AppCtxStat,
};

/// The ordered task kinds for the application type; the cluster micro mode measures the pod
/// through the cluster client instead of the host.
std::vector<TaskKind> TaskKinds(korvex::baselib::lang::AppType type, bool micro);

/// Makes one task; null for a task this build does not have, which the list leaves out.
using TaskFactory = std::function<std::unique_ptr<Task>(TaskKind)>;

/// The task list, built once: the kinds in order, each made by the factory.
std::vector<std::unique_ptr<Task>> BuildTaskList(korvex::baselib::lang::AppType type, bool micro,
                                                 const TaskFactory& factory);

/// The factory of the agent's tasks over the context (which must outlive them).
TaskFactory DefaultTaskFactory(const TaskContext& ctx, korvex::baselib::lang::AppType type);

}  // namespace korvex::agent::counter
