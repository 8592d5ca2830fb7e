/*
 * Builds a receiver's settings by applying options in order to a default config, and implements
 * the cancellation signal its workers share.
 */
#include "extension/otlp/OTLPConfig.h"

#include <utility>

#include "baselib/logger/EmptyLogger.h"

namespace korvex::extension::otlp {

void Context::Cancel() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(mu_);
    // A second Cancel returns here, perhaps while the first is still running the actions.
    if (cancelled_.exchange(true)) return;
    actions.swap(actions_);
  }
  // Run without mu_, so an action may itself call OnCancel or Cancel without deadlocking.
  for (auto& a : actions) a();
}

void Context::OnCancel(std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    // Checked under the lock Cancel sets the flag under, so an action is either in the list Cancel
    // takes or run below, never lost.
    if (!cancelled_.load()) {
      actions_.push_back(std::move(action));
      return;
    }
  }
  action();
}

korvex::baselib::logger::Logger& NopLogger() {
  // Never destroyed, so configs may still log during exit.
  static auto* nop = new korvex::baselib::logger::EmptyLogger();
  return *nop;
}

OTLPOption WithServerPort(int32_t port) {
  return [port](OTLPConfig& c) { c.Port = port; };
}

OTLPOption WithLogger(korvex::baselib::logger::Logger& logger) {
  return [&logger](OTLPConfig& c) { c.Log = &logger; };
}

OTLPOption WithGzip(bool enabled) {
  return [enabled](OTLPConfig& c) { c.UseGzip = enabled; };
}

OTLPOption WithContext(std::shared_ptr<Context> ctx) {
  return [ctx = std::move(ctx)](OTLPConfig& c) { c.ctx = ctx; };
}

OTLPConfig NewOTLPConfig(std::initializer_list<OTLPOption> options) {
  OTLPConfig c;
  for (const OTLPOption& o : options) o(c);
  // Defaults come after the options, so a null context given by WithContext is replaced too.
  if (c.Log == nullptr) c.Log = &NopLogger();
  if (!c.ctx) c.ctx = std::make_shared<Context>();
  return c;
}

}  // namespace korvex::extension::otlp
