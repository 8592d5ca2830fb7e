#pragma once

#include <memory>

namespace korvex::baselib::lang::topology {
class NODE;
}  // namespace korvex::baselib::lang::topology

namespace korvex::agent::topology {

/// Describes the host's listening ports and outer connections as a topology node.
class StatusDetector {
 public:
  /// The node, or null. This build has no topology detector: it logs that and gives null.
  std::shared_ptr<korvex::baselib::lang::topology::NODE> Process();
};

}  // namespace korvex::agent::topology
