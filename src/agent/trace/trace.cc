#include "agent/trace/trace.h"

#include "agent/trace/EscapeLiteral.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

void StartProfileSender() {
  korvex::util::logutil::Infoln("KX009-01", "Profile workers are not available in this build");
  StartSqlTextReset();
}

}  // namespace korvex::agent::trace
