/*
 * Decides which counter tasks an agent runs and in what order, then makes them. TaskKinds turns
 * the application type and the micro flag into an ordered list, and BuildTaskList asks a factory
 * for each kind and keeps the non-null results in that order. DefaultTaskFactory returns a factory
 * bound to the context, which also starts the stack requester for some types. The order matters
 * because the tasks write to one shared pack and TaskPackVersion reworks heap figures that earlier
 * tasks left there.
 */
#include "agent/counter/TaskList.h"

#include "agent/counter/AppTasks.h"
#include "agent/counter/GuardedTask.h"
#include "agent/counter/MeterTasks.h"
#include "agent/counter/TaskAgentInfo.h"
#include "agent/counter/TaskHeapMem.h"
#include "agent/counter/TaskPackVersion.h"
#include "agent/counter/TaskProc.h"
#include "agent/counter/TaskSystemPerf.h"
#include "agent/counter/TaskSystemPerfKube.h"
#include "agent/counter/TaskTransaction.h"
#include "agent/counter/php/TaskActiveStatShm.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::counter {

namespace lang = korvex::baselib::lang;

namespace {

// The PHP shared-memory task, whose reader starts with it; it reads its switches itself.
class ActiveStatShmTask final : public GuardedTask {
 public:
  ActiveStatShmTask() : GuardedTask(kRule), shm_(php::NewTaskActiveStatShm()) {}

 private:
  static constexpr TaskRule kRule{.Code = "KX392",
                                  .GuardText = "TaskActiveStatShm process Recover",
                                  .Stack = korvex::util::logutil::GuardStack::kOmit,
                                  .Switch = nullptr,
                                  .StartText = "",
                                  .DisableText = "",
                                  .Name = "TaskActiveStatShm"};
  void Run(lang::pack::CounterPack1& p, const korvex::agent::config::Config&) override {
    shm_->process(p);
  }
  std::unique_ptr<php::TaskActiveStatShm> shm_;
};

}  // namespace

std::vector<TaskKind> TaskKinds(lang::AppType type, bool micro) {
  // PackVersion has to follow Proc and HeapMem: for version 0 it divides HeapUse and HeapTot by
  // 1024, and a figure written after it would stay undivided.
  std::vector<TaskKind> kinds = {
      TaskKind::Transaction, TaskKind::ActiveTranCount, TaskKind::RealtimeUser, TaskKind::Httpc,
      TaskKind::Sql,         TaskKind::AgentInfo,       TaskKind::Proc,         TaskKind::HeapMem,
      TaskKind::PackVersion};
  // Exactly one of the two is added, since both fill CpuCores and HostIp.
  kinds.push_back(micro ? TaskKind::SystemPerfKube : TaskKind::SystemPerf);
  // Exact types are compared here, so a partner type such as 23 takes the default branch, although
  // the factory below groups it with PHP or Go through IsPhpType and IsGoType.
  switch (type) {
    case lang::APP_TYPE_PYTHON:
      kinds.push_back(TaskKind::ActiveStatsForPython);
      kinds.push_back(TaskKind::DbPoolForPython);
      break;
    case lang::APP_TYPE_PHP:
      kinds.push_back(TaskKind::ActiveStatShm);
      break;
    case lang::APP_TYPE_GO:
      kinds.push_back(TaskKind::ActiveStatsForPython);
      break;
    default:
      break;
  }
  kinds.push_back(TaskKind::AppCtxStat);
  return kinds;
}

std::vector<std::unique_ptr<Task>> BuildTaskList(lang::AppType type, bool micro,
                                                 const TaskFactory& factory) {
  std::vector<std::unique_ptr<Task>> tasks;
  for (const TaskKind kind : TaskKinds(type, micro)) {
    // The result can be shorter than TaskKinds, so a position in it does not tell the kind.
    if (auto t = factory(kind)) tasks.push_back(std::move(t));
  }
  return tasks;
}

TaskFactory DefaultTaskFactory(const TaskContext& ctx, lang::AppType type) {
  // The context is captured by reference and read when the factory is called, so it must live as
  // long as the factory, not just the tasks.
  return [&ctx, type](TaskKind kind) -> std::unique_ptr<Task> {
    switch (kind) {
      case TaskKind::Transaction:
        return std::make_unique<TaskTransaction>(ctx, type);
      case TaskKind::ActiveTranCount:
        // Making this task has a side effect: each request for this kind calls the requester's
        // start again. TaskKinds lists a kind once, so building one list starts it at most once.
        if (ctx.StartStackRequester && !lang::IsPhpType(type) && !lang::IsGoType(type)) {
          ctx.StartStackRequester();
        }
        return std::make_unique<TaskActiveTranCount>(ctx);
      case TaskKind::RealtimeUser:
        return std::make_unique<TaskRealtimeUser>(ctx);
      case TaskKind::Httpc:
        return std::make_unique<TaskHttpc>(ctx);
      case TaskKind::Sql:
        return std::make_unique<TaskSql>(ctx);
      case TaskKind::AgentInfo:
        return std::make_unique<TaskAgentInfo>(ctx);
      case TaskKind::Proc:
        return std::make_unique<TaskProc>(ctx);
      case TaskKind::HeapMem:
        return std::make_unique<TaskHeapMem>(ctx);
      case TaskKind::PackVersion:
        return std::make_unique<TaskPackVersion>();
      case TaskKind::SystemPerf:
        return std::make_unique<TaskSystemPerf>(ctx, type);
      case TaskKind::SystemPerfKube:
        return std::make_unique<TaskSystemPerfKube>(ctx);
      case TaskKind::ActiveStatShm:
        return std::make_unique<ActiveStatShmTask>();
      case TaskKind::ActiveStatsForPython:
        return std::make_unique<TaskActiveStatsForPython>(ctx);
      case TaskKind::DbPoolForPython:
        return std::make_unique<TaskDbPoolForPython>(ctx);
      case TaskKind::AppCtxStat:
        return std::make_unique<TaskAppCtxStat>(ctx);
      // Reached only by a value outside the cases above; BuildTaskList then leaves the entry out.
      default:
        return nullptr;
    }
  };
}

}  // namespace korvex::agent::counter
