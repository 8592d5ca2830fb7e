#pragma once

#include <cstdint>
#include <string>

#include "agent/trace/IProfileCollector.h"

namespace korvex::agent::trace {

/// One chunk of a long transaction's steps, cut off as a virtual child transaction. The parent's
/// counters are copied at the cut, so the thread that sends the child never reads the parent.
struct ChildTx {
  int64_t etime = 0;       // agent clock when the child was cut
  int32_t childStart = 0;  // ms from the parent's start
  int64_t parentTxid = 0;
  int64_t childTxid = 0;
  StepList steps;
  std::string service;
  int32_t childElapsed = 0;
  int32_t sqlCount = 0;
  int32_t sqlTime = 0;
  int32_t rsCount = 0;
  int32_t rsTime = 0;
  int32_t httpcCount = 0;
  int32_t httpcTime = 0;
  int32_t dbcTime = 0;
};

}  // namespace korvex::agent::trace
