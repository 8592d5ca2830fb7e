#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "baselib/config/Config.h"
#include "baselib/config/Configure.h"

namespace korvex::baselib::config {

/// Named configuration observers. Add and Run may be called from different threads.
class ConfigObserver {
 public:
  /// A second registration under the same name replaces the first.
  void Add(const std::string& name, std::shared_ptr<Configure> observer);
  /// Calls every observer, in no defined order, outside the registry's lock. Observers are not
  /// guarded: an exception from one passes to the caller and the rest are not run.
  void Run(const Config& config);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Configure>> observer_;
};

std::unique_ptr<ConfigObserver> NewConfigObserver();

}  // namespace korvex::baselib::config
