#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "baselib/logger/Logger.h"

namespace korvex::extension::fowarder {

/// The TCP forwarder. This build has no forwarder: Listen logs that and returns at once.
class TcpFowarder {
 public:
  /// Listens on the port and relays clients until cancelled; the error text when it ends.
  std::optional<std::string> Listen(int32_t port);

  korvex::baselib::logger::Logger* Logger = nullptr;
};

using Option = std::function<void(TcpFowarder&)>;

Option WithLogger(korvex::baselib::logger::Logger& logger);

/// Builds the forwarder with the options applied; starts nothing.
std::shared_ptr<TcpFowarder> NewTcpFowarder(std::initializer_list<Option> options);

}  // namespace korvex::extension::fowarder
