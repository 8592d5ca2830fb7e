#pragma once

#include <string>

namespace korvex::main {

/// Build values of this agent.
inline constexpr const char* AGENT_VERSION = "0.2.7.20250902";
inline constexpr const char* BUILDNO = "f68b445";

/// The process entry: version query, flags, container file, configuration, then the agent in
/// the foreground (until `shutdown`, SIGTERM, SIGINT or SIGHUP) or as a daemon (until SIGTERM,
/// SIGINT or SIGHUP), each ended by the agent's stop. Returns the exit status.
int Main(int argc, char** argv);

/// Runs Main and ends the process with its status at once: the agent's threads are still
/// running, so no static object may be destroyed under them.
[[noreturn]] void Run(int argc, char** argv);

}  // namespace korvex::main
