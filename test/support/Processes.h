#pragma once

// Test-only.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace korvex::test::support {

/// Whether a process has ended: it is gone, or a zombie its new parent has not reaped yet.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The name may hold blanks and parentheses: the state follows the last ')'.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
}

/// The process id a test's child wrote into a file; 0 while there is none.
inline pid_t PidFromFile(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

}  // namespace korvex::test::support
