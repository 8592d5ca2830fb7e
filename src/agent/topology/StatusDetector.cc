#include "agent/topology/StatusDetector.h"

#include "util/logutil/logutil.h"

namespace korvex::agent::topology {

std::shared_ptr<korvex::baselib::lang::topology::NODE> StatusDetector::Process() {
  korvex::util::logutil::Println("KX009-07",
                                 "The topology detector is not available in this build");
  return nullptr;
}

}  // namespace korvex::agent::topology
