#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace korvex::baselib::util::sync {

/// The process's one T that runs a thread of its own (T::Start()). Get makes it on first use and
/// starts it, both under one lock, so that its thread starts once the instance is published and
/// may itself ask for it; IfMade finds it without making it (the stop reaches it so). One instance
/// for each T and Tag (a type kept twice names a Tag for each), never destroyed: its thread
/// outlives every caller.
template <class T, class Tag = T>
class StartedSingleton {
 public:
  /// The instance; made by `make` (a std::shared_ptr<T>) and started when there is none. Null
  /// when make gives null: nothing is made then, and a later Get tries again.
  template <class Make>
  static T* Get(Make&& make) {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    if (!s.instance) {
      s.instance = std::forward<Make>(make)();
      if (s.instance) s.instance->Start();
    }
    return s.instance.get();
  }

  /// The instance once Get has made it; else null, and none is made.
  static T* IfMade() {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    return s.instance.get();
  }

 private:
  struct Slot {
    std::mutex mu;
    std::shared_ptr<T> instance;  // guarded by mu
  };
  static Slot& slot() {
    static Slot* const s = new Slot();
    return *s;
  }
};

}  // namespace korvex::baselib::util::sync
