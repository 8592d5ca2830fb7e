#include "agent/countertag/countertag.h"

#include "util/logutil/logutil.h"

namespace korvex::agent::countertag {

void StartTagCounterManager() {
  korvex::util::logutil::Infoln("KX009-04", "Tag counters are not available in this build");
}

}  // namespace korvex::agent::countertag
