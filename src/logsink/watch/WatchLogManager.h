#pragma once

#include "lang/conf/Runnable.h"

namespace korvex::logsink::watch {

/// The log-file watcher. This build has no watcher thread: rereading the configuration changes
/// nothing.
class WatchLogManager final : public korvex::lang::conf::Runnable {
 public:
  /// Observer "WatchLogManager".
  void Run() override {}
};

/// The watcher singleton: the first call creates it, registers it as the configuration observer
/// "WatchLogManager" and logs that watching is not available.
WatchLogManager& GetInstance();

}  // namespace korvex::logsink::watch
