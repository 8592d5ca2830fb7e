/*
 * Keeps observers by name and hands a configuration to those that are not null.
 */
#include "baselib/config/ConfigObserver.h"

#include <vector>

namespace korvex::baselib::config {

void ConfigObserver::Add(const std::string& name, std::shared_ptr<Configure> observer) {
  std::lock_guard lock(mu_);
  observer_[name] = std::move(observer);
}

void ConfigObserver::Run(const Config& config) {
  // The copied pointers keep an observer alive if Add replaces it meanwhile, and with the lock
  // released an observer may itself call Add.
  std::vector<std::shared_ptr<Configure>> observers;
  {
    std::lock_guard lock(mu_);
    observers.reserve(observer_.size());
    for (const auto& [name, o] : observer_) observers.push_back(o);
  }
  for (const auto& o : observers) {
    if (o) o->ApplyConfig(config);
  }
}

std::unique_ptr<ConfigObserver> NewConfigObserver() { return std::make_unique<ConfigObserver>(); }

}  // namespace korvex::baselib::config
