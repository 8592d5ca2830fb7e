#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "baselib/logger/Logger.h"
#include "lang/conf/Runnable.h"

namespace korvex::extension::otlp {

/// The OTLP gRPC receiver. This build has no receiver: Start logs that it is not available.
class OTLPGrpcServer final : public korvex::lang::conf::Runnable {
 public:
  /// Observer "ExtensionOTLP" (and "OTELGrpcServer").
  void Run() override {}
  /// Starts the server and its workers; returns at once.
  void Start();

  int32_t Port = 0;
  korvex::baselib::logger::Logger* Logger = nullptr;
  bool Gzip = false;
};

using Option = std::function<void(OTLPGrpcServer&)>;

Option WithServerPort(int32_t port);
Option WithLogger(korvex::baselib::logger::Logger& logger);
Option WithGzip(bool enabled);

/// Builds the receiver with the options applied in order and registers it as the configuration
/// observer "ExtensionOTLP"; starts nothing.
std::shared_ptr<OTLPGrpcServer> NewOTLPGrpcServer(std::initializer_list<Option> options);

}  // namespace korvex::extension::otlp
