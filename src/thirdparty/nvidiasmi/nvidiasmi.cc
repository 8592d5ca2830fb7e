#include "thirdparty/nvidiasmi/nvidiasmi.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string_view>

#include "baselib/util/envutil/envutil.h"
#include "thirdparty/nvidiasmi/NvidiaPoller.h"

namespace korvex::thirdparty::nvidiasmi {

std::optional<std::string> FindNvidiaSmi() {
  const std::string path = korvex::baselib::util::envutil::Get("PATH");
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    // An empty entry is the working directory.
    const std::string_view dir = std::string_view(path).substr(begin, end - begin);
    const std::filesystem::path candidate =
        std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / "nvidia-smi";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    begin = end + 1;
  }
  return std::nullopt;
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
