#include "agent/config/ConfigReloader.h"

#include <utility>

#include "util/logutil/logutil.h"

namespace korvex::agent::config {

namespace logutil = util::logutil;
using korvex::baselib::util::sync::LoopThread;

ConfigReloader::ConfigReloader(std::function<void()> step, std::function<bool()> stop,
                               std::chrono::milliseconds interval, std::function<void()> onShutdown)
    : step_(std::move(step)),
      stop_(std::move(stop)),
      interval_(interval),
      on_shutdown_(std::move(onShutdown)),
      thread_([this](LoopThread& self) { Step(self); },
              {.Stop = {}, .Failed = logutil::GuardFailed("KX211"), .OnExit = [this] {
                 logutil::Infoln("KX211-01", "Shutdown config");
                 if (shutdown_ && on_shutdown_) (void)logutil::Guard("KX211", on_shutdown_);
               }}) {}

ConfigReloader::~ConfigReloader() { Stop(); }

void ConfigReloader::Start() { thread_.Start(); }

void ConfigReloader::Stop() {
  thread_.Stop();
  thread_.Join();
}

void ConfigReloader::Step(LoopThread& self) {
  if (!self.Wait(interval_)) return;
  (void)logutil::Guard("KX211", [this] { step_(); });
  // Looked at after the step, so the reload that sets shutdown ends the thread.
  (void)logutil::Guard("KX211", [this] { shutdown_ = stop_(); });
  if (shutdown_) self.Stop();
}

}  // namespace korvex::agent::config
