#pragma once

#include <chrono>
#include <functional>

#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::config {

/// The configuration reload thread: every interval it runs one guarded reload step, then leaves
/// when the stop condition holds (the key `shutdown`; onShutdown runs then) or Stop() was
/// called, writing its own shutdown line.
class ConfigReloader {
 public:
  ConfigReloader(std::function<void()> step, std::function<bool()> stop,
                 std::chrono::milliseconds interval, std::function<void()> onShutdown = {});
  ~ConfigReloader();
  ConfigReloader(const ConfigReloader&) = delete;
  ConfigReloader& operator=(const ConfigReloader&) = delete;

  void Start();
  /// Ends the thread after its current step and joins it.
  void Stop();

 private:
  void Step(baselib::util::sync::LoopThread& self);

  std::function<void()> step_;
  std::function<bool()> stop_;
  std::chrono::milliseconds interval_;
  std::function<void()> on_shutdown_;
  bool shutdown_ = false;  // on the thread: the stop condition ended the loop
  baselib::util::sync::LoopThread thread_;
};

}  // namespace korvex::agent::config
