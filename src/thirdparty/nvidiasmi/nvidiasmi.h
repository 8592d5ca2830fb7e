#pragma once

#include <optional>
#include <string>

namespace korvex::thirdparty::nvidiasmi {

/// Starts the process's GPU poller when nvidia-smi is on the search path and none runs; otherwise
/// does nothing. Returns at once.
void InitNvidiaWatch();

/// At the process's stop: ends the GPU poller, if started, with the process group of its tool,
/// and waits for it; none starts afterwards. The parent-death signal that ends the tool however
/// the agent ends reaches the tool alone, not what it started.
void EndNvidiaWatch();

/// The first executable named nvidia-smi in the directories of PATH.
std::optional<std::string> FindNvidiaSmi();

}  // namespace korvex::thirdparty::nvidiasmi
