#include "agent/counter/counter.h"

#include "util/logutil/logutil.h"

namespace korvex::agent::counter {

void StartCounterManager() {
  korvex::util::logutil::Infoln("KX009-03", "The counter cycle is not available in this build");
}

}  // namespace korvex::agent::counter
