#pragma once

#include <optional>
#include <string>

namespace korvex::thirdparty::nvidiasmi {

/// Starts the GPU poller when nvidia-smi is on the search path; returns at once in every case.
/// This build has no GPU poller: when the command is found it logs that it is not available.
void InitNvidiaWatch();

/// The first executable named nvidia-smi in the directories of PATH.
std::optional<std::string> FindNvidiaSmi();

}  // namespace korvex::thirdparty::nvidiasmi
