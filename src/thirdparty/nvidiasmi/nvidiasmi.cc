#include "thirdparty/nvidiasmi/nvidiasmi.h"

#include <atomic>
#include <memory>

#include "baselib/util/cmdutil/Process.h"
#include "baselib/util/sync/StartedSingleton.h"
#include "thirdparty/nvidiasmi/NvidiaPoller.h"

namespace korvex::thirdparty::nvidiasmi {

namespace {
using Poller = korvex::baselib::util::sync::StartedSingleton<NvidiaPoller>;
// Set before the stop looks for the poller; a start that comes later sees it under the
// singleton's lock.
std::atomic<bool> ended{false};
}  // namespace

std::optional<std::string> FindNvidiaSmi() {
  return korvex::baselib::util::cmdutil::process::FindProgram("nvidia-smi", nullptr);
}

void InitNvidiaWatch() {
  (void)Poller::Get([]() -> std::shared_ptr<NvidiaPoller> {
    if (ended.load()) return nullptr;
    auto found = FindNvidiaSmi();
    if (!found) return nullptr;
    return std::make_shared<NvidiaPoller>(NvidiaPoller::DefaultHooks(std::move(*found)));
  });
}

void EndNvidiaWatch() {
  ended.store(true);
  if (NvidiaPoller* poller = Poller::IfMade()) {
    poller->Stop();
    poller->Join();
  }
}

}  // namespace korvex::thirdparty::nvidiasmi
