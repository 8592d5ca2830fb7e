/*
 * Binds the counter tasks to the running process and starts their cycle. DefaultTaskContext
 * gathers the sink, the identity, the meters and the trace and UDP calls into one TaskContext,
 * through which the tasks reach them. StartCounterManager keeps one such context, builds the task
 * list from it and passes the list with a set of hooks to a CounterCycle. The hooks work on the
 * same context and meter instances as the tasks.
 */
#include "agent/counter/counter.h"

#include <unistd.h>

#include "agent/active/udp/udp.h"
#include "agent/appctx/AppCtxStatCollector.h"
#include "agent/config/config.h"
#include "agent/counter/CounterCycle.h"
#include "agent/counter/TaskContext.h"
#include "agent/counter/TaskList.h"
#include "agent/counter/meter/meter.h"
#include "agent/kube/KubeClient.h"
#include "agent/secure/ParamSecurity.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/trace.h"
#include "util/sys/sys.h"

namespace korvex::agent::counter {

namespace meter = korvex::agent::counter::meter;

TaskContext DefaultTaskContext() {
  TaskContext ctx;
  ctx.Sink = &korvex::agent::data::DefaultPackSink();
  // A function rather than a stored value: each call reads the security master again, so a later
  // change of identity is seen.
  ctx.GetIdentity = [] {
    const auto& m = korvex::agent::secure::GetSecurityMaster();
    return Identity{m.PCODE(), m.OID(), m.ONAME(), m.IP(), m.MeterIP()};
  };
  ctx.Proc = korvex::util::sys::ProcHost();
  ctx.SelfPid = static_cast<int32_t>(::getpid());
  ctx.Node = &korvex::agent::kube::GetNodeState();
  ctx.Home = [] { return korvex::agent::config::GetKorvexHome(); };
  ctx.SelfMeter = [](float cpu, int64_t mem_kib) {
    auto& self = meter::GetInstanceMeterSelf();
    self.AddMeterSelfCpu(cpu);
    self.AddMeterSelfMem(mem_kib);
  };
  ctx.Service = &meter::GetInstanceMeterService();
  ctx.Httpc = &meter::GetInstanceMeterHTTPC();
  ctx.Sql = &meter::GetInstanceMeterSQL();
  ctx.Active = meter::GetInstanceMeterActiveX();
  ctx.RealtimeUsers = [] { return meter::GetRealtimeUsers(); };
  ctx.AddActiveUser = [](int64_t id) { meter::AddActiveMeterUsers(id); };
  ctx.Contexts = &korvex::agent::trace::GetTraceContextManager();
  ctx.RemoveLost = [](int64_t seq) { korvex::agent::trace::RemoveLostContext(seq); };
  ctx.StartStackRequester = [] { (void)korvex::agent::active::udp::GetActiveStackDump(); };
  ctx.ActiveStats = &korvex::extension::ActiveStatsChan();
  ctx.QueryActiveStats = [] { (void)korvex::agent::active::udp::QueryActiveStats(); };
  ctx.QueryDbConnPool = [] { korvex::agent::active::udp::QueryDbConnPool(); };
  ctx.ConnPool = &meter::GetInstanceConnPool();
  ctx.AppCtxProcess = [](int64_t time) {
    korvex::agent::appctx::GetIntanceAppCtxStatCollector().Process(time);
  };
  return ctx;
}

void StartCounterManager() {
  // One snapshot decides the application type, the micro mode and the interval; the list and its
  // factory thus agree on the type, and a later config change does not rebuild them.
  const auto conf = korvex::agent::config::GetConfig();
  // Both live as long as the process: the cycle's thread and tasks use them until the exit.
  static const TaskContext* ctx = new TaskContext(DefaultTaskContext());
  auto tasks = BuildTaskList(conf->AppType, conf->KorvexMicroEnabled,
                             DefaultTaskFactory(*ctx, conf->AppType));
  if (conf->KorvexMicroEnabled) korvex::agent::kube::StartClient();
  CounterCycle::Hooks hooks;
  hooks.Sink = ctx->Sink;
  hooks.Identity = [] {
    const Identity id = ctx->GetIdentity();
    return std::pair<int64_t, int32_t>(id.Pcode, id.Oid);
  };
  hooks.AfterSend = [] { korvex::agent::secure::GetParamSecurity().Reload(); };
  // The status and gateway meters are not cleared.
  hooks.ClearMeters = [] {
    // For the self meter, Clear drops the closed slots only; the slot being summed goes on.
    meter::GetInstanceConnPool().Clear();
    // Must go through the context: GetInstanceMeterActiveX would make a new meter and leave the
    // one the tasks read untouched.
    ctx->Active->ReInit();
    meter::GetInstanceMeterHTTPC().Clear();
    meter::GetInstanceMeterSelf().Clear();
    meter::GetInstanceMeterService().Clear();
    meter::GetInstanceMeterSQL().Clear();
    meter::GetInstanceMeterUsers().Clear();
  };
  static auto* cycle =
      new CounterCycle(conf->CountInterval, conf->AppType, std::move(tasks), std::move(hooks));
  cycle->Start();
}

}  // namespace korvex::agent::counter
