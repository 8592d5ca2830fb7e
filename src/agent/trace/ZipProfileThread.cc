#include "agent/trace/ZipProfileThread.h"

#include <memory>

#include "lang/conf/conf.h"

namespace korvex::agent::trace {

ZipProfileThread& GetInstanceZipProfileThread() {
  return korvex::lang::conf::StartedObservedSingleton<ZipProfileThread>("ZipProfileThread", [] {
    return std::make_shared<ZipProfileThread>(ZipProfileThread::DefaultHooks(),
                                              ZipProfileThread::Kind::kProfile);
  });
}

}  // namespace korvex::agent::trace
