#pragma once

#include "lang/conf/Runnable.h"

namespace korvex::agent::pprof {

/// The self profiler. This build has no profiling loop: applying the configuration changes
/// nothing.
class SelfPProf final : public korvex::lang::conf::Runnable {
 public:
  /// Observer "SelfPProf".
  void Run() override {}
};

/// The self-profiler singleton: the first call creates it, applies the configuration, registers
/// it as the configuration observer "SelfPProf" and logs that profiling is not available.
SelfPProf& GetSlefPProf();

}  // namespace korvex::agent::pprof
