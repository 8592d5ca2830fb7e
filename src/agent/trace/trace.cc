/*
 * Picks the profile collector for a transaction from the mode. RenewProfileCollector tries to keep
 * the old collector and falls back to NewProfileCollector, so the two must agree, through
 * NormalMode, on when the normal collector applies.
 */
#include "agent/trace/trace.h"

#include "agent/trace/ProfileCircularCollector.h"
#include "agent/trace/ProfileLargeCollector.h"
#include "agent/trace/ProfileNormalCollector.h"
#include "agent/trace/ProfileSplitTxCollector.h"
#include "agent/trace/SqlTextReset.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

namespace {

// The modes for which NewProfileCollector makes the normal collector.
bool NormalMode(int mode, const TraceContext* ctx) {
  // Keep this in step with the switch in NewProfileCollector. Mode 4 is normal only without a ctx;
  // an unknown mode such as 9 is normal too.
  return mode != COLLECTING_MODE_CIRCULAR && mode != COLLECTING_MODE_LARGE &&
         (mode != COLLECTING_MODE_SPLIT || ctx == nullptr);
}

}  // namespace

std::unique_ptr<IProfileCollector> RenewProfileCollector(
    int mode, TraceContext* ctx, std::unique_ptr<IProfileCollector> old,
    const korvex::agent::config::Config& conf) {
  // When RenewNormal returns false, the old collector is given up and a new one made below.
  if (NormalMode(mode, ctx) && old != nullptr && old->RenewNormal(conf)) return old;
  old.reset();  // before its successor, as when it was replaced
  return NewProfileCollector(mode, ctx);
}

std::unique_ptr<IProfileCollector> NewProfileCollector(int mode, TraceContext* ctx) {
  switch (mode) {
    case COLLECTING_MODE_CIRCULAR:
      return NewProfileCircularCollector();
    case COLLECTING_MODE_LARGE:
      return NewProfileLargeCollector(ctx);
    case COLLECTING_MODE_SPLIT:
      if (ctx != nullptr) return NewProfileSplitTxCollector(ctx);
      return NewProfileNormalCollector();
    default:
      return NewProfileNormalCollector();
  }
}

}  // namespace korvex::agent::trace
