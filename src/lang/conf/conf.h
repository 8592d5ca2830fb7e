#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

/// The process's one T with a thread of its own: with `made` true, made by `make` on first use,
/// registered as the observer `name`, then started, all under a lock, so its thread starts after
/// the instance is published and may itself ask for it; with `made` false, only the instance made
/// before, or null. There is one instance for each T and type of `make`: a call that only looks
/// for it passes the same lambda. Never released: the thread outlives every caller.
template <class T, class Make>
T* StartedObservedSingleton(const std::string& name, bool made, Make&& make) {
  static std::mutex mu;
  static auto* const instance = new std::shared_ptr<T>();
  std::lock_guard lock(mu);
  if (!*instance && made) {
    *instance = std::forward<Make>(make)();
    AddConfObserver(name, *instance);
    (*instance)->Start();
  }
  return instance->get();
}
template <class T, class Make>
T& StartedObservedSingleton(const std::string& name, Make&& make) {
  return *StartedObservedSingleton<T>(name, true, std::forward<Make>(make));
}

}  // namespace korvex::lang::conf
