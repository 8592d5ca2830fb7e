#include "lang/conf/conf.h"

#include <mutex>
#include <unordered_map>

#include "util/logutil/logutil.h"

namespace korvex::lang::conf {

namespace {

// Registration and a pass hold the same lock, so they never overlap.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Runnable>> observers;
};

// Never destroyed: the reload thread may run a pass during exit.
Registry& Instance() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void AddConfObserver(const std::string& name, std::shared_ptr<Runnable> observer) {
  Registry& r = Instance();
  std::lock_guard lock(r.mu);
  r.observers.insert_or_assign(name, std::move(observer));
}

void RunConfObserver() {
  Registry& r = Instance();
  std::lock_guard lock(r.mu);
  (void)util::logutil::Guard("KX10500", " Recover", [&r] {
    for (auto& [name, observer] : r.observers) {
      if (observer) observer->Run();
    }
  });
}

}  // namespace korvex::lang::conf
