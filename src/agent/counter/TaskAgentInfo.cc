/*
 * Repeats slowly changing agent data at three rhythms: the boot pack when nextTime_ is reached,
 * the container text in each run while the node state has a key, and the name texts once
 * lastNameSent_ is old enough. Both timers move only in Run, which reads the clock once for the
 * whole pass. Only the container key goes into the counter pack; the rest leaves through the
 * context's sink.
 */
#include "agent/counter/TaskAgentInfo.h"

#include <memory>
#include <string>

#include "agent/counter/counter.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::counter {

namespace pack = korvex::baselib::lang::pack;
namespace dateutil = korvex::baselib::util::dateutil;

namespace {

constexpr int64_t kFirstBootInfoMillis = 300000;
constexpr int64_t kNamesEveryMillis = 300000;

constexpr TaskRule kRule{"KX321",
                         "process Recover ",
                         korvex::util::logutil::GuardStack::kOmit,
                         &korvex::agent::config::Config::CounterEnabledAgentInfo_,
                         "Start counter, agent info",
                         "Disable counter, agent info",
                         "TaskAgentInfo"};

}  // namespace

TaskAgentInfo::TaskAgentInfo(const TaskContext& ctx)
    : GuardedTask(kRule), ctx_(ctx), nextTime_(dateutil::SystemNow() + kFirstBootInfoMillis) {}

void TaskAgentInfo::Run(pack::CounterPack1& p, const korvex::agent::config::Config& conf) {
  const int64_t now = dateutil::SystemNow();
  if (now >= nextTime_) {
    // Rounds down to the hour and adds one: with now at 5000000 and an hour of 3600000 ms, the
    // next send is due at 7200000. The timer moves before the boot pack is looked up, so a missing
    // pack is tried again only at that hour.
    nextTime_ =
        now / dateutil::MILLIS_PER_HOUR * dateutil::MILLIS_PER_HOUR + dateutil::MILLIS_PER_HOUR;
    if (const auto boot = CounterStaticAgentBootInfo.load()) {
      // The kept pack stays as the boot made it; the copy carries this send's id and time.
      auto copy = std::make_shared<pack::ParamPack>();
      for (auto keys = boot->Keys(); keys.HasMoreElements();) {
        std::string key = keys.NextString();
        // The value is fetched first, because the next line moves the key away.
        auto v = boot->Get(key);
        copy->Put(std::move(key), std::move(v));
      }
      copy->Id = 2;
      copy->Time = now;
      // Logged before the send, which gives the pointer away.
      korvex::util::logutil::Infoln("KX321-03", "CounterStaticAgentBootInfo", copy->ToString());
      ctx_.Sink->Send(std::move(copy));
    }
  }
  if (ctx_.Node != nullptr) {
    if (const int32_t key = ctx_.Node->ContainerKey.load(); key != 0) {
      p.ContainerKey = key;
      ctx_.Sink->SendText(pack::CONTAINER, ctx_.Node->GetContainerId());
    }
  }
  // lastNameSent_ starts at 0, so the first run sends the names at once.
  if (now - lastNameSent_ >= kNamesEveryMillis) {
    lastNameSent_ = now;
    // Read once, so that Oid and Oname come from the same identity.
    const Identity id = ctx_.GetIdentity();
    if (!id.Oname.empty()) (void)ctx_.Sink->AddHashText(pack::TEXT_ONAME, id.Oid, id.Oname);
    if (conf.OKIND != 0)
      (void)ctx_.Sink->AddHashText(pack::TEXT_OKIND, conf.OKIND, conf.OKIND_NAME);
    if (conf.ONODE != 0)
      (void)ctx_.Sink->AddHashText(pack::ONODE_NAME, conf.ONODE, conf.ONODE_NAME);
    if (!conf.MtraceSpec.empty()) {
      (void)ctx_.Sink->AddHashText(pack::TEXT_MTRACE_SPEC, conf.MtraceSpecHash, conf.MtraceSpec);
    }
  }
}

}  // namespace korvex::agent::counter
