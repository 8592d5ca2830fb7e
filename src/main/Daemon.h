#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvex::main {

/// How the daemon child is started.
struct DaemonSettings {
  /// PID file; empty: none. A relative name is taken from the starter's working directory.
  std::string PidFileName;
  mode_t PidFilePerm = 0644;
  std::string WorkDir;
  mode_t Umask = 027;
  /// The child's whole environment as NAME=value.
  std::vector<std::string> Env;
  /// The child's arguments, the program name first.
  std::vector<std::string> Args;
};

/// Re-executes the program as a detached daemon child. The starter creates the PID file, locks
/// it (flock), writes the child's id into it and hands the locked descriptor to the child, which
/// keeps the lock for as long as it runs. The child learns that it is the child, and which
/// descriptor and file are its PID file, from one environment variable that it then removes.
class DaemonContext {
 public:
  enum class Outcome { kFailed, kParent, kChild };

  DaemonContext() = default;
  ~DaemonContext() { Release(); }
  DaemonContext(const DaemonContext&) = delete;
  DaemonContext& operator=(const DaemonContext&) = delete;

  /// In the starter: starts the child (kParent) or fails with the cause in *err. In the child:
  /// takes over the PID file (kChild).
  Outcome Reborn(const DaemonSettings& settings, std::string* err);

  /// The child's locked PID-file descriptor; -1 when there is no PID file.
  int PidFd() const { return pid_fd_; }
  /// The child's PID file as an absolute name.
  const std::string& PidFile() const { return pid_file_; }

  /// Child only: removes the PID file, then closes it, which releases the lock.
  void Release();

  /// The environment variable that marks the daemon child.
  static constexpr const char* kMarker = "_KORVEX_DAEMON";

 private:
  Outcome Child(const std::string& marker, std::string* err);
  Outcome Start(const DaemonSettings& settings, std::string* err);

  int pid_fd_ = -1;
  std::string pid_file_;
};

}  // namespace korvex::main
