#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Child processes for the command helpers: started with posix_spawn, the agent's environment
// (envutil) given explicitly, default signal dispositions (the agent ignores SIGPIPE, a pipeline
// must not), and no descriptor inherited beyond the three standard ones.
namespace korvex::baselib::util::cmdutil::process {

// Descriptors for the child's 0, 1 and 2; -1 gives /dev/null.
struct Stdio {
  int In = -1;
  int Out = -1;
  int Err = -1;
};

// A pipe with both ends close-on-exec and above the standard descriptors.
bool MakePipe(int fds[2], std::string* err);

// Starts `program` with `args` (argv[0] included). A name without "/" is searched in the PATH of
// the agent's environment.
std::optional<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                           const Stdio& stdio, std::string* err);

// Reaps the child. The empty text for exit status 0, else "exit status N" or "signal: NAME".
std::string Wait(pid_t pid);

// Sends SIGKILL and reaps, for children whose wait was not reached.
void KillAndReap(pid_t pid);

// Reads every descriptor to its end into its sink, in the order the bytes arrive, then closes it.
void Drain(const std::vector<std::pair<int, std::vector<uint8_t>*>>& sources);

}  // namespace korvex::baselib::util::cmdutil::process
