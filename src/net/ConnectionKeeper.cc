#include "net/ConnectionKeeper.h"

#include <algorithm>

#include "agent/config/config.h"
#include "baselib/util/envutil/envutil.h"
#include "util/logutil/logutil.h"

namespace korvex::net {

namespace config = korvex::agent::config;
namespace logutil = korvex::util::logutil;
using korvex::baselib::util::sync::LoopThread;

namespace {
constexpr int64_t kDrainCheckMillis = 1000;
}  // namespace

ConnectionKeeper::ConnectionKeeper(TcpSession& session)
    : session_(session),
      thread_([this](LoopThread& self) { Step(self); }, internal::ThreadOptions("KX172", [this] {
                // The writer stays: the stop sends or counts what it holds.
                logutil::Infoln(exit_code_, "Shutdown net.TcpSession.open");
              })) {
  thread_.OnWake(internal::NotifyAll);
}

void ConnectionKeeper::Step(LoopThread& self) {
  exit_code_ = "KX211-17";
  bool draining = false;
  logutil::Guard("KX172", " Recover", [&] { draining = session_.CheckDraining(); });
  bool opened = false;
  logutil::Guard("KX172", " Recover", [&] { opened = session_.open(); });
  if (!opened) {
    exit_code_ = "KX211-17-01";
    if (self.WaitMillis(internal::GetTimings().keeper_retry_ms)) exit_code_ = "KX211-17";
    return;
  }
  logutil::Guard("KX172", " Recover", [&] { draining = session_.CheckDraining(); });
  // Noted before the configuration is read: a reload after this ends the watch below.
  uint64_t seen = self.Wakes();
  session_.KorvexNameReset = config::GetConfig()->KorvexNameReset;
  // Watches the open session; a close by any thread ends the watch at once, and so does a
  // configuration reload (it wakes every loop thread), after which the keys are looked at.
  exit_code_ = "KX211-17-02";
  const auto woken = [&] { return self.Stopping() || self.Wakes() != seen; };
  // Every second while lost connections are watched for what their collector acknowledges.
  const auto watch = [&] {
    const int64_t ms = internal::GetTimings().keeper_watch_ms;
    return draining ? std::min<int64_t>(ms, kDrainCheckMillis) : ms;
  };
  while (session_.WaitWhileOpen(watch(), woken)) {
    if (self.Stopping()) return;
    seen = self.Wakes();  // before the configuration is read
    logutil::Guard("KX172", " Recover", [&] {
      draining = session_.CheckDraining();
      auto conf = config::GetConfig();
      if (conf->AutoOnameEnabled && conf->AutoOnameReset != session_.AutoOnameReset) {
        baselib::util::envutil::Unset("korvex.oname");
        session_.Close();
      }
      if (conf->KorvexNameReset != session_.KorvexNameReset) session_.Close();
    });
  }
  exit_code_ = "KX211-17";
}

}  // namespace korvex::net
