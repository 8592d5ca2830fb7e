/*
 * Connects the tag-counter cycle to the running agent through a command-line splitter, the hooks
 * onto the real configuration, identity, meters and host, and a one-time start. The manager is
 * built from DefaultHooks; its OSS log task later cuts the configured command into words with
 * SplitCommand and passes them to the Run hook.
 */
#include "agent/countertag/countertag.h"

#include <mutex>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "agent/countertag/TagCounterManager.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/util/cmdutil/cmdutil.h"

namespace korvex::agent::countertag {

namespace cmdutil = korvex::baselib::util::cmdutil;

// Backslashes are ordinary characters, and an unclosed quote takes the rest of the line into the
// last word.
std::vector<std::string> SplitCommand(const std::string& line) {
  std::vector<std::string> argv;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (const char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      // An opening quote is enough to start a word, so "" gives an empty argument.
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) argv.push_back(std::move(word));
      // Moving from word leaves its content unspecified, so it is cleared before reuse.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) argv.push_back(std::move(word));
  return argv;
}

Hooks DefaultHooks() {
  Hooks h;
  h.Config = [] { return korvex::agent::config::GetConfig(); };
  h.Self = [] {
    // Asked on each call, so a later pass sees an identity that was not there at the start.
    const auto& m = korvex::agent::secure::GetSecurityMaster();
    return Identity{m.PCODE(), m.OID(), m.IP(), m.MeterIP()};
  };
  h.Sink = &korvex::agent::data::DefaultPackSink();
  h.Status = &korvex::agent::counter::meter::GetInstanceMeterStatus();
  h.Gateway = &korvex::agent::counter::meter::GetInstanceMeterGateway();
  h.ProcessInfo = [](const std::string& name) { return korvex::util::sys::GetProcessInfo(name); };
  h.Run = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    // A blank command splits into no words, and argv[0] is read next.
    if (argv.empty()) return std::nullopt;
    auto r = cmdutil::Pipeline(
        {cmdutil::Cmd{argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())}});
    if (r.Err) return std::nullopt;
    std::string out(r.Output.begin(), r.Output.end());
    // Some programs, nginx -v among them, print to the error output.
    out.append(r.ErrorOutput.begin(), r.ErrorOutput.end());
    return out;
  };
  h.Wait = [](korvex::baselib::util::sync::LoopThread& t, int64_t ms) { return t.WaitMillis(ms); };
  return h;
}

void StartTagCounterManager() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives as long as the process.
    auto* manager = new TagCounterManager(DefaultHooks());
    manager->Start();
  });
}

}  // namespace korvex::agent::countertag
