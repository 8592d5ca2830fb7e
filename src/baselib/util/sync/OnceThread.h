#pragma once

#include <utility>

#include "baselib/util/sync/LoopThread.h"

namespace korvex::baselib::util::sync {

/// A thread that runs its body once: for work that blocks or loops on its own until it is ended
/// (the boot, a listener's accept loop). What the body throws goes to the guard and ends the
/// thread, which never runs the body again; a stop before the start runs it not at all. The
/// stop condition, the waits, Stop() and OnExit are those of LoopThread.
class OnceThread : public LoopThread {
 public:
  /// Raises korvex::Error without options.Failed.
  OnceThread(Body body, Options options)
      : LoopThread(std::move(body), std::move(options), /*once=*/true) {}
};

}  // namespace korvex::baselib::util::sync
