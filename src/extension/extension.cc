#include "extension/extension.h"

#include "util/logutil/logutil.h"

namespace korvex::extension {

void StartUdp() {
  korvex::util::logutil::Infoln("KX009-02",
                                "Application receivers are not available in this build");
}

void SendUdpSession(int32_t, int64_t, std::span<const int64_t>) {}

void SendSession(int32_t cmd, int64_t request, std::span<const int64_t> args) {
  SendUdpSession(cmd, request, args);
}

korvex::baselib::util::sync::Channel<ActiveStats>& ActiveStatsChan() {
  // Never destroyed: receivers and the counter task use it until the process ends.
  static auto* chan = new korvex::baselib::util::sync::Channel<ActiveStats>(100);
  return *chan;
}

int32_t ClientCount() { return 0; }

}  // namespace korvex::extension
