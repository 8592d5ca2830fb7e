#include "agent/trace/trace.h"

#include "agent/trace/ProfileCircularCollector.h"
#include "agent/trace/ProfileLargeCollector.h"
#include "agent/trace/ProfileNormalCollector.h"
#include "agent/trace/ProfileSplitTxCollector.h"
#include "agent/trace/SqlTextReset.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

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
