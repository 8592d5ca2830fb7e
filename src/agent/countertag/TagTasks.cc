/*
 * Fills and sends the packs of the tag tasks. Each process call first checks whether its pack is
 * due or switched on and returns without sending if not; then it sets the category, adds its
 * figures and hands the pack to the sink. The status and gateway tasks take their figures from the
 * meters by resetting them, while the metering and OSS log tasks remember earlier passes in their
 * own fields.
 */
#include "agent/countertag/TagTasks.h"

#include <cmath>
#include <string>

#include "agent/countertag/countertag.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/iputil/iputil.h"
#include "util/sys/sys.h"

namespace korvex::agent::countertag {

namespace {
namespace dateutil = korvex::baselib::util::dateutil;
using PackPtr = std::shared_ptr<korvex::baselib::lang::pack::TagCountPack>;

void Send(const Hooks& hooks, PackPtr p) {
  hooks.Sink->SendFlush(std::move(p), true);  // a tag count pack is flushed at once
}
}  // namespace

void TagTaskMetering::process(PackPtr p) {
  // Zero means nothing was sent yet, so the first pass goes through whatever its time.
  if (nextTime != 0 && p->Time < nextTime) return;
  const auto cfg = hooks_.Config();
  const Identity self = hooks_.Self();
  p->Category = "metering";
  p->PutTag("otype", "1");
  p->PutTag("subtype", std::to_string(cfg->AppType));
  p->PutTag("ip", std::to_string(self.Ip));
  p->PutTag("host_uuid", self.MeterIp);
  p->PutTag("csp", korvex::baselib::util::envutil::Get("CLOUD_PLATFORM"));
  p->Put("mcore", korvex::util::sys::NumCPU());
  Send(hooks_, std::move(p));
  // Set after the send, so a pass that throws earlier leaves the pack due. A pass at
  // 1'700'000'125'000 gives 1'700'000'400'000 here.
  nextTime =
      (dateutil::Now() / dateutil::MILLIS_PER_FIVE_MINUTE + 1) * dateutil::MILLIS_PER_FIVE_MINUTE;
}

void TagTaskTxStatus::process(PackPtr p) {
  // Returning before the resets leaves the meter's figures in place while the switch is off.
  if (!hooks_.Config()->ConfStat.TxStatusMeterEnabled) return;
  const auto c = hooks_.Status->GetBucketReset();
  p->Category = "tx_status";
  p->Put("200_total_count", c.Bucket200.Count);
  p->Put("200_total_time", c.Bucket200.Time);
  p->Put("400_total_count", c.Bucket400.Count);
  p->Put("400_total_time", c.Bucket400.Time);
  p->Put("500_total_count", c.Bucket500.Count);
  p->Put("500_total_time", c.Bucket500.Time);
  const auto stat = hooks_.Status->ResetStat();
  for (auto it = stat->Entries(); it.HasMoreElements();) {
    const auto e = it.NextElement();
    if (!e.HasValue()) break;
    const auto& b = e.Get()->GetValue();
    if (!b) continue;
    // Status 404 becomes 404_count and 404_time. The class totals carry _total in their names, so
    // 200_count and 200_total_count do not clash.
    const std::string code = std::to_string(e.Get()->GetKey());
    p->Put(code + "_count", b->Count);
    p->Put(code + "_time", b->Time);
  }
  Send(hooks_, std::move(p));
}

void TagTaskTxGateway::process(PackPtr p) {
  if (!hooks_.Config()->ConfStat.TxGatewayMeterEnabled) return;
  const auto b = hooks_.Gateway->GetBucketReset();
  p->Category = "tx_gw";
  p->Put("count", b.Count);
  p->Put("error_count", b.ErrCount);
  p->Put("total_time", b.Time);
  p->Put("gw_time", b.GWTime);
  p->Put("api_time", b.APITime);
  Send(hooks_, std::move(p));
}

void TagTaskOSSLog::process(PackPtr p) {
  const auto cfg = hooks_.Config();
  // A reference into cfg, which therefore has to stay alive for the whole method.
  const auto& oss = cfg->ConfOSS;
  if (!oss.OSSLogEnabled) return;
  const Identity self = hooks_.Self();
  p->Category = "log_open_counter";
  p->PutTag("otype", "21");
  p->PutTag("subtype", "1");
  p->PutTag("ip", korvex::baselib::util::iputil::ToStringInt(self.Ip));
  p->PutTag("host_uuid", self.MeterIp);
  p->PutTag("oname", cfg->Oname);
  p->PutTag("onode", cfg->ONODE_NAME);
  p->PutTag("okind", cfg->OKIND_NAME);
  p->PutTag("process", oss.OSSLogProcess);
  p->PutTag("process_path", oss.OSSLogProcessPath);
  p->PutTag("config", oss.OSSLogConfig);
  p->PutTag("config_path", oss.OSSLogConfigPath);
  p->Put("mcore", korvex::util::sys::NumCPU());

  if (!oss.OSSLogProcess.empty()) {
    // Compared with the oldTime of an earlier pass, so both must come from this same clock.
    const int64_t now = dateutil::SystemNow();
    auto figures = hooks_.ProcessInfo(oss.OSSLogProcess);
    p->Put("cpu_proc", static_cast<float>(figures.Get("cpu_proc")));
    p->Put("heap_use", static_cast<int64_t>(figures.Get("heap_proc")));
    // CPU ms per second over whole seconds; with less than one second between two passes
    // there is no rate to report.
    const int64_t seconds = (now - oldTime) / 1000;
    if (!oldCpuTime.empty() && seconds > 0) {
      double c = 0;
      for (const auto& [pid, ms] : figures.CpuMillis.value_or(std::map<int32_t, double>{})) {
        // A process new since the last pass has no earlier reading, and its whole CPU time would
        // inflate the rate, so it is skipped. Process 42 going from 3500 to 6000 ms within 5 s
        // gives 500.
        if (const auto old = oldCpuTime.find(pid); old != oldCpuTime.end()) c += ms - old->second;
      }
      p->Put("cpu_time", static_cast<int64_t>(std::trunc(c / static_cast<double>(seconds))));
    }
    // Replaced even when no rate was sent. Missing CPU figures leave the map empty, so the next
    // pass has no rate either.
    oldCpuTime = figures.CpuMillis.value_or(std::map<int32_t, double>{});
    oldTime = now;
  }

  if (!oss.OSSLogCommandInfo.empty()) {
    // Only the local configuration file sets the command, and no shell sees it.
    if (auto out = hooks_.Run(SplitCommand(oss.OSSLogCommandInfo))) p->Put("description", *out);
  }
  Send(hooks_, std::move(p));
}

}  // namespace korvex::agent::countertag
