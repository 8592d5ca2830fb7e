#include "thirdparty/nvidiasmi/nvidiasmi.h"

#include <mutex>

#include "baselib/util/cmdutil/Process.h"
#include "thirdparty/nvidiasmi/NvidiaPoller.h"

namespace korvex::thirdparty::nvidiasmi {

std::optional<std::string> FindNvidiaSmi() {
  return korvex::baselib::util::cmdutil::process::FindProgram("nvidia-smi", nullptr);
}

void InitNvidiaWatch() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto found = FindNvidiaSmi();
    if (!found) return;
    // Lives as long as the process.
    auto* poller = new NvidiaPoller(NvidiaPoller::DefaultHooks(std::move(*found)));
    poller->Start();
  });
}

}  // namespace korvex::thirdparty::nvidiasmi
