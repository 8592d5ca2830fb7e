/*
 * Runs one counter task for one cycle: process takes a configuration snapshot, asks Enabled, and
 * only if that holds calls the subclass's Run inside logutil::Guard. Both steps get the same
 * snapshot, so the decision and the work rest on the same settings.
 */
#include "agent/counter/GuardedTask.h"

#include <string>

#include "agent/config/config.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::counter {

namespace logutil = korvex::util::logutil;

void GuardedTask::process(korvex::baselib::lang::pack::CounterPack1& p) {
  const auto conf = korvex::agent::config::GetConfig();
  if (!Enabled(*conf)) return;
  (void)logutil::Guard(
      rule_.Code, rule_.GuardText, [&] { Run(p, *conf); }, rule_.Stack);
}

bool GuardedTask::Enabled(const korvex::agent::config::Config& conf) {
  if (rule_.Switch == nullptr) return true;
  const std::string code(rule_.Code);
  // Code "KX311" logs its start line under "KX311-02" and its disable line under "KX311-01".
  return Switch(conf, conf.*rule_.Switch, code + "-02", rule_.StartText, code + "-01",
                rule_.DisableText);
}

bool GuardedTask::Switch(const korvex::agent::config::Config& conf, bool on,
                         std::string_view start_code, std::string_view start,
                         std::string_view disable_code, std::string_view disable) {
  if (conf.CounterLogEnabled) {
    if (on) {
      logutil::Println(start_code, start);
    } else {
      logutil::Println(disable_code, disable);
    }
  }
  return on;
}

}  // namespace korvex::agent::counter
