#pragma once

#include <signal.h>

#include <condition_variable>
#include <mutex>

namespace korvex::main {

/// What starts the agent's stop: the first of the signals it serves, or Request() (the
/// foreground's shutdown=true). A signal that comes once the stop has begun ends the process at
/// once, with status 128 + its number, without waiting for the stop's bound.
class StopSignals {
 public:
  /// Blocks the signals in the calling thread. Made before the first other thread starts, so
  /// that every thread inherits the block and the signals wait for this one's thread, whatever
  /// their disposition: the first process of a container, whose default SIGTERM the kernel
  /// drops, is stopped the same way.
  explicit StopSignals(const sigset_t& signals);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// Starts the thread that takes the signals; it lives as long as the process.
  void Start();
  /// Blocks until the stop begins: the signal's number, or 0 for Request().
  int Wait();
  /// Begins the stop as a signal would; nothing once it has begun.
  void Request();

 private:
  // One signal taken by the thread.
  void Take(int sig);

  const sigset_t signals_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool begun_ = false;  // guarded by mu_
  int reason_ = 0;      // guarded by mu_
};

}  // namespace korvex::main
