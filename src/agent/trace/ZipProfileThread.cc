#include "agent/trace/ZipProfileThread.h"

#include <memory>

#include "lang/conf/conf.h"

namespace korvex::agent::trace {

namespace {

// made: a first call makes it.
ZipProfileThread* Instance(bool made) {
  return korvex::lang::conf::StartedObservedSingleton<ZipProfileThread>(
      "ZipProfileThread", made, [] {
        return std::make_shared<ZipProfileThread>(ZipProfileThread::DefaultHooks(),
                                                  ZipProfileThread::Kind::kProfile);
      });
}

}  // namespace

ZipProfileThread& GetInstanceZipProfileThread() { return *Instance(true); }

ZipProfileThread* GetInstanceZipProfileThreadIfMade() { return Instance(false); }

}  // namespace korvex::agent::trace
