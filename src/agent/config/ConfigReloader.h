#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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
  void Run();

  std::function<void()> step_;
  std::function<bool()> stop_;
  std::chrono::milliseconds interval_;
  std::function<void()> on_shutdown_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace korvex::agent::config
