#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "baselib/util/sync/StartedSingleton.h"
#include "lang/conf/Runnable.h"

namespace korvex::lang::conf {

/// Registers an observer under a name, replacing an earlier one of the same name. Nothing is ever
/// removed, so the registry keeps the observer alive.
void AddConfObserver(const std::string& name, std::shared_ptr<Runnable> observer);

/// Runs every registered observer once, in no fixed order, on the calling thread. A failure ends
/// the pass: it is logged as KX10500 and the observers not yet run are skipped.
void RunConfObserver();

/// The process's one T: made on first use and registered as the observer `name`, whose registry
/// keeps it for the process's life.
template <class T>
T& ObservedSingleton(const char* name) {
  static T* const instance = [&] {
    auto made = std::make_shared<T>();
    AddConfObserver(name, made);
    return made.get();
  }();
  return *instance;
}

/// The process's one T with a thread of its own (baselib/util/sync StartedSingleton), made by
/// `make` on first use and registered as the observer `name` before its thread starts.
template <class T, class Tag = T, class Make>
T& StartedObservedSingleton(const std::string& name, Make&& make) {
  return *korvex::baselib::util::sync::StartedSingleton<T, Tag>::Get([&] {
    std::shared_ptr<T> made = std::forward<Make>(make)();
    AddConfObserver(name, made);
    return made;
  });
}

}  // namespace korvex::lang::conf
