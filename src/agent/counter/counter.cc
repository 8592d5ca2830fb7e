#include "agent/counter/counter.h"

#include <unistd.h>

#include "agent/config/config.h"
#include "agent/counter/CounterCycle.h"
#include "agent/counter/TaskContext.h"
#include "agent/counter/TaskList.h"
#include "agent/kube/KubeClient.h"
#include "agent/secure/ParamSecurity.h"
#include "agent/secure/SecurityMaster.h"
#include "util/sys/sys.h"

namespace korvex::agent::counter {

TaskContext DefaultTaskContext() {
  TaskContext ctx;
  ctx.Sink = &korvex::agent::data::DefaultPackSink();
  ctx.GetIdentity = [] {
    const auto& m = korvex::agent::secure::GetSecurityMaster();
    return Identity{m.PCODE(), m.OID(), m.ONAME(), m.IP(), m.MeterIP()};
  };
  ctx.Proc = korvex::util::sys::ProcHost();
  ctx.SelfPid = static_cast<int32_t>(::getpid());
  ctx.Node = &korvex::agent::kube::GetNodeState();
  ctx.Home = [] { return korvex::agent::config::GetKorvexHome(); };
  return ctx;
}

void StartCounterManager() {
  const auto conf = korvex::agent::config::GetConfig();
  // Both live as long as the process: the cycle's thread and tasks use them until the exit.
  static const TaskContext* ctx = new TaskContext(DefaultTaskContext());
  auto tasks = BuildTaskList(conf->AppType, conf->KorvexMicroEnabled,
                             DefaultTaskFactory(*ctx, conf->AppType));
  if (conf->KorvexMicroEnabled) korvex::agent::kube::StartClient();
  CounterCycle::Hooks hooks;
  hooks.Sink = ctx->Sink;
  hooks.Identity = [] {
    const auto& m = korvex::agent::secure::GetSecurityMaster();
    return std::pair<int64_t, int32_t>(m.PCODE(), m.OID());
  };
  hooks.AfterSend = [] { korvex::agent::secure::GetParamSecurity().Reload(); };
  static auto* cycle =
      new CounterCycle(conf->CountInterval, conf->AppType, std::move(tasks), std::move(hooks));
  cycle->Start();
}

}  // namespace korvex::agent::counter
