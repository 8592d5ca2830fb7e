#pragma once

#include <cstdint>

#include "agent/trace/IProfileCollector.h"

namespace korvex::agent::trace {

/// One chunk of a long transaction's steps, shipped ahead of its profile.
struct StepSplit {
  int64_t Time = 0;  // agent clock with the server correction, when the chunk was cut
  int64_t Txid = 0;
  int32_t Inx = 0;  // chunk number, 0 first
  StepList Steps;
};

}  // namespace korvex::agent::trace
