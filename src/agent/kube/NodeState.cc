/*
 * Stores a container id first and its hash second, and hands out one process-wide state that is
 * never destroyed.
 */
#include "agent/kube/NodeState.h"

#include "baselib/util/hash/hash.h"

namespace korvex::agent::kube {

void NodeState::SetContainer(const std::string& id) {
  ContainerId.store(std::make_shared<const std::string>(id));
  ContainerKey.store(korvex::baselib::util::hash::HashStr(id));
}

NodeState& GetNodeState() {
  static auto* state = new NodeState;
  return *state;
}

}  // namespace korvex::agent::kube
