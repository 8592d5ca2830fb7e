#pragma once

#include <optional>
#include <string>

namespace korvex::thirdparty::nvidiasmi {

/// Once per process: starts the GPU poller when nvidia-smi is on the search path; otherwise does
/// nothing. Returns at once.
void InitNvidiaWatch();

/// The first executable named nvidia-smi in the directories of PATH.
std::optional<std::string> FindNvidiaSmi();

}  // namespace korvex::thirdparty::nvidiasmi
