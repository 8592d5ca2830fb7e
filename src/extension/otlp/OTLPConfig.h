#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baselib/logger/Logger.h"

namespace korvex::extension::otlp {

/// Capacities of the request queues of a manager until a receiver's Start applies the configured
/// sizes.
inline constexpr int64_t DEFAULT_TRACE_QUEUE_SIZE = 10000;
inline constexpr int64_t DEFAULT_METRIC_QUEUE_SIZE = 10000;
inline constexpr int64_t DEFAULT_LOG_QUEUE_SIZE = 10000;
inline constexpr int64_t DEFAULT_SPAN_COLLECTOR_MAX = 100000;
/// The bytes of requests held at once until Start applies otel_queue_max_bytes.
inline constexpr int64_t DEFAULT_MAX_BYTES = 64 << 20;
/// The port when no option gives one.
inline constexpr int32_t DEFAULT_PORT = 6600;
/// The largest request the server takes, before and after decompression.
inline constexpr int32_t MAX_RECEIVE_MESSAGE_SIZE = 16 * 1024 * 1024;

/// A cancellation signal shared by a receiver and the workers bound to it.
class Context {
 public:
  /// Sets the signal and runs the actions registered so far, once.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }
  /// Runs the action at cancellation (at once when already cancelled).
  void OnCancel(std::function<void()> action);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> actions_;  // guarded by mu_
};

/// The settings of a receiver or of the manager; each owns its own copy.
struct OTLPConfig {
  /// Never null: a logger that writes nothing when no option sets one.
  korvex::baselib::logger::Logger* Log = nullptr;
  std::shared_ptr<Context> ctx;
  int32_t Port = DEFAULT_PORT;
  bool UseGzip = false;
  int64_t TraceQueueSize = DEFAULT_TRACE_QUEUE_SIZE;
  int64_t MetricQueueSize = DEFAULT_METRIC_QUEUE_SIZE;
  int64_t LogQueueSize = DEFAULT_LOG_QUEUE_SIZE;
  int64_t SpanCollectorMax = DEFAULT_SPAN_COLLECTOR_MAX;
  int64_t MaxBytes = DEFAULT_MAX_BYTES;
};

using OTLPOption = std::function<void(OTLPConfig&)>;

OTLPOption WithServerPort(int32_t port);
/// The logger must outlive the receiver.
OTLPOption WithLogger(korvex::baselib::logger::Logger& logger);
OTLPOption WithGzip(bool enabled);
OTLPOption WithContext(std::shared_ptr<Context> ctx);

/// Settings with Port 6600, the options applied in order, the logger and context defaulted.
OTLPConfig NewOTLPConfig(std::initializer_list<OTLPOption> options);

/// A logger that writes nothing.
korvex::baselib::logger::Logger& NopLogger();

}  // namespace korvex::extension::otlp
