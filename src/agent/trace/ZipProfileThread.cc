#include "agent/trace/ZipProfileThread.h"

#include <memory>
#include <mutex>

#include "lang/conf/conf.h"

namespace korvex::agent::trace {

ZipProfileThread& GetInstanceZipProfileThread() {
  static std::mutex mu;
  // Never released: the thread and the observer registry outlive every caller.
  static auto* instance = new std::shared_ptr<ZipProfileThread>();
  std::lock_guard lock(mu);
  if (!*instance) {
    *instance = std::make_shared<ZipProfileThread>(ZipProfileThread::DefaultHooks(),
                                                   ZipProfileThread::Kind::kProfile);
    korvex::lang::conf::AddConfObserver("ZipProfileThread", *instance);
    (*instance)->Start();
  }
  return **instance;
}

}  // namespace korvex::agent::trace
