#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "baselib/util/cmdutil/Process.h"

namespace korvex::baselib::util::cmdutil {

// One prepared program run: the program (a path, or a name searched in the agent's PATH) and its
// arguments, argv[0] not included.
struct Cmd {
  std::string Program;
  std::vector<std::string> Args;
};

struct PipelineResult {
  std::vector<uint8_t> Output;
  std::vector<uint8_t> ErrorOutput;
  // Set when a pipe, a start or a wait failed.
  std::optional<std::string> Err;
};

// Runs "sh -c script" and returns standard output and standard error together, in the order the
// program wrote them. On a failed start, a non-zero end, the deadline or more output than the cap,
// empty, and `*err` holds "command failed: <cause>\nOutput: <output>".
std::optional<std::string> ExecuteShellCommand(const std::string& script,
                                               std::string* err = nullptr,
                                               const process::Limits& limits = {});

// Runs the commands with each one's standard output piped into the next; the last one's output
// and every command's error output are collected, at most the cap in all. At the deadline or past
// the cap the commands are killed and Err says which. Every command started, and whatever it
// left running in its process group, is gone before return.
PipelineResult Pipeline(const std::vector<Cmd>& commands, const process::Limits& limits = {});

// The PHP executable named by KORVEX_PHP_BIN, run with "-i": directive name -> value.
// Empty when there is no PHP executable or it fails; empty optional on an unexpected failure.
std::optional<std::map<std::string, std::string>> GetPHPInfo();

// The PHP module list ("-m") with each module's lines of the "-i" report joined by ", ".
std::optional<std::map<std::string, std::string>> GetPHPModuleInfo();

// The third "/"-separated field of the first line of the cgroup file (a container's id);
// the empty text when the file is missing or unreadable.
std::string GetDockerFullId(const std::string& cgroup_path = "/proc/self/cgroup");

}  // namespace korvex::baselib::util::cmdutil
