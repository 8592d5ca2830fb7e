#include "agent/trace/ZipProfileThread.h"

#include <memory>

#include "baselib/util/sync/StartedSingleton.h"
#include "lang/conf/conf.h"

namespace korvex::agent::trace {

namespace {
// The profile zip thread is a ZipPackThread kept apart from the pack zip thread.
struct ProfileZip;
}  // namespace

ZipProfileThread& GetInstanceZipProfileThread() {
  return korvex::lang::conf::StartedObservedSingleton<ZipProfileThread, ProfileZip>(
      "ZipProfileThread", [] {
        return std::make_shared<ZipProfileThread>(ZipProfileThread::DefaultHooks(),
                                                  ZipProfileThread::Kind::kProfile);
      });
}

ZipProfileThread* GetInstanceZipProfileThreadIfMade() {
  return korvex::baselib::util::sync::StartedSingleton<ZipProfileThread, ProfileZip>::IfMade();
}

}  // namespace korvex::agent::trace
