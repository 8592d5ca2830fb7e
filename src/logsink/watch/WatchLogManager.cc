#include "logsink/watch/WatchLogManager.h"

#include <memory>
#include <mutex>

#include "lang/conf/conf.h"
#include "util/logutil/logutil.h"

namespace korvex::logsink::watch {

WatchLogManager& GetInstance() {
  static std::mutex mu;
  static WatchLogManager* instance = nullptr;
  std::lock_guard lock(mu);
  if (instance == nullptr) {
    auto created = std::make_shared<WatchLogManager>();
    instance = created.get();
    korvex::lang::conf::AddConfObserver("WatchLogManager", std::move(created));
    korvex::util::logutil::Infoln("KX009-10",
                                  "The log-file watcher is not available in this build");
  }
  return *instance;
}

}  // namespace korvex::logsink::watch
