#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvex::util::sys {

/// The model name of the first processor in /proc/cpuinfo; nothing, with the cause in *err,
/// when the file cannot be read or names none.
std::optional<std::string> GetCPUType(std::string* err = nullptr);

/// The host's total physical memory in bytes.
std::optional<int64_t> GetMemorySize(std::string* err = nullptr);

/// The name of the process with that id; empty, after logging GetProcessInfoByPid001 (no such
/// process) or GetProcessInfoByPid002 (name not readable), otherwise.
std::string GetProcessInfoByPid(int32_t pid);

/// The same readings from another /proc, for tests.
std::optional<std::string> GetCPUTypeFrom(const std::string& cpuinfo, std::string* err);
std::string GetProcessInfoByPidFrom(const std::string& proc, int32_t pid);

}  // namespace korvex::util::sys
