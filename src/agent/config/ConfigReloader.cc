#include "agent/config/ConfigReloader.h"

#include <utility>

#include "util/logutil/logutil.h"

namespace korvex::agent::config {

namespace logutil = util::logutil;

ConfigReloader::ConfigReloader(std::function<void()> step, std::function<bool()> stop,
                               std::chrono::milliseconds interval,
                               std::function<void()> onShutdown)
    : step_(std::move(step)),
      stop_(std::move(stop)),
      interval_(interval),
      on_shutdown_(std::move(onShutdown)) {}

ConfigReloader::~ConfigReloader() { Stop(); }

void ConfigReloader::Start() { thread_ = std::thread([this] { Run(); }); }

void ConfigReloader::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ConfigReloader::Run() {
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, interval_, [this] { return stopping_; })) break;
    }
    (void)logutil::Guard("KX211", [this] { step_(); });
    bool stop = false;
    (void)logutil::Guard("KX211", [&] { stop = stop_(); });
    if (stop) {
      logutil::Infoln("KX211-01", "Shutdown config");
      if (on_shutdown_) (void)logutil::Guard("KX211", on_shutdown_);
      return;
    }
  }
  logutil::Infoln("KX211-01", "Shutdown config");
}

}  // namespace korvex::agent::config
