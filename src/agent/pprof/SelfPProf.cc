#include "agent/pprof/SelfPProf.h"

#include <memory>
#include <mutex>

#include "lang/conf/conf.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::pprof {

SelfPProf& GetSlefPProf() {
  static std::mutex mu;
  static SelfPProf* instance = nullptr;
  std::lock_guard lock(mu);
  if (instance == nullptr) {
    // Never destroyed: the observer registry keeps it and may run it during exit.
    auto created = std::make_shared<SelfPProf>();
    instance = created.get();
    instance->Run();
    korvex::lang::conf::AddConfObserver("SelfPProf", std::move(created));
    korvex::util::logutil::Infoln("KX009-05", "The self profiler is not available in this build");
  }
  return *instance;
}

}  // namespace korvex::agent::pprof
