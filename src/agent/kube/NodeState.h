#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "baselib/util/sync/SharedCell.h"

namespace korvex::agent::kube {

/// What the cluster client learnt, written by its thread and read without waiting by the counter
/// tasks. A reader may see a figure of the previous node answer beside one of the new answer.
struct NodeState {
  korvex::baselib::util::sync::SharedCell<std::string> ContainerId{
      std::make_shared<const std::string>()};
  std::atomic<int32_t> ContainerKey{0};  // name hash of ContainerId; 0: none found
  korvex::baselib::util::sync::SharedCell<std::string> NodeAgentHost{
      std::make_shared<const std::string>()};
  std::atomic<uint16_t> NodeAgentPort{0};
  std::atomic<float> Cpu{0};
  std::atomic<float> CpuSys{0};
  std::atomic<float> CpuUser{0};
  std::atomic<float> ThrottledPeriods{0};
  std::atomic<float> ThrottledTime{0};
  std::atomic<int64_t> Memory{0};
  std::atomic<int64_t> Failcnt{0};
  std::atomic<int64_t> Limit{0};
  std::atomic<int64_t> MaxUsage{0};
  std::atomic<float> Metering{0};
  std::atomic<int64_t> NodeRecvTime{0};  // epoch ms of the last node answer

  /// Sets the id and its key together.
  void SetContainer(const std::string& id);
  std::string GetContainerId() const { return *ContainerId.load(); }
};

/// The process's state, created on first use.
NodeState& GetNodeState();

}  // namespace korvex::agent::kube
