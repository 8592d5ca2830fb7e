#include "util/sys/sys.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "util/logutil/logutil.h"

namespace korvex::util::sys {

namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::optional<std::string> Fail(std::string* err, std::string text) {
  if (err != nullptr) *err = std::move(text);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> GetCPUTypeFrom(const std::string& cpuinfo, std::string* err) {
  std::ifstream in(cpuinfo);
  if (!in) return Fail(err, "open " + cpuinfo + ": " + std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (Trim(std::string_view(line).substr(0, colon)) != "model name") continue;
    return std::string(Trim(std::string_view(line).substr(colon + 1)));
  }
  return Fail(err, "no processor model in " + cpuinfo);
}

std::optional<std::string> GetCPUType(std::string* err) {
  return GetCPUTypeFrom("/proc/cpuinfo", err);
}

std::optional<int64_t> GetMemorySize(std::string* err) {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) {
    if (err != nullptr) *err = std::string("sysinfo: ") + std::strerror(errno);
    return std::nullopt;
  }
  return static_cast<int64_t>(si.totalram) * static_cast<int64_t>(si.mem_unit);
}

std::string GetProcessInfoByPidFrom(const std::string& proc, int32_t pid) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(proc) / std::to_string(pid);
  std::error_code ec;
  if (pid <= 0 || !fs::is_directory(dir, ec)) {
    korvex::util::logutil::Println("GetProcessInfoByPid001:", "process ", pid, " not found");
    return "";
  }
  std::ifstream in(dir / "comm");
  std::string name;
  if (!in || !std::getline(in, name) || Trim(name).empty()) {
    korvex::util::logutil::Println("GetProcessInfoByPid002:", "name of process ", pid,
                                   " not readable");
    return "";
  }
  return std::string(Trim(name));
}

std::string GetProcessInfoByPid(int32_t pid) { return GetProcessInfoByPidFrom("/proc", pid); }

}  // namespace korvex::util::sys
