#include "net/ConnectionKeeper.h"

#include "agent/config/config.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/envutil/envutil.h"
#include "util/logutil/logutil.h"

namespace korvex::net {

namespace config = korvex::agent::config;
namespace logutil = korvex::util::logutil;

void ConnectionKeeper::Shutdown(const char* code) {
  logutil::Infoln(code, "Shutdown net.TcpSession.open");
  session_.ResetWriter();
}

void ConnectionKeeper::Run() {
  for (;;) {
    if (internal::Stopping()) return Shutdown("KX211-17");
    bool opened = false;
    logutil::Guard("KX172", [&] { opened = session_.open(); });
    if (!opened) {
      if (internal::Stopping()) return Shutdown("KX211-17-01");
      internal::SleepUnlessStopping(internal::GetTimings().keeper_retry_ms);
      continue;
    }
    session_.KorvexNameReset = config::GetConfig()->KorvexNameReset;
    // Watches the open session; a close by any thread ends the watch at the next look.
    int64_t next_check = baselib::util::dateutil::SystemNow() + internal::GetTimings().keeper_watch_ms;
    while (session_.isOpen()) {
      if (internal::Stopping()) return Shutdown("KX211-17-02");
      internal::SleepUnlessStopping(100);
      if (baselib::util::dateutil::SystemNow() < next_check) continue;
      next_check = baselib::util::dateutil::SystemNow() + internal::GetTimings().keeper_watch_ms;
      logutil::Guard("KX172", [&] {
        auto conf = config::GetConfig();
        if (conf->AutoOnameEnabled && conf->AutoOnameReset != session_.AutoOnameReset) {
          baselib::util::envutil::Unset("korvex.oname");
          session_.Close();
        }
        if (conf->KorvexNameReset != session_.KorvexNameReset) session_.Close();
      });
    }
  }
}

}  // namespace korvex::net
