#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "extension/DatagramSession.h"

namespace korvex::extension {

/// The unix datagram socket of the application channel: the file `Name` in the agent home,
/// mode 0660, of the group `Group` names. The name must be a plain file name; a file already
/// there is replaced only when it is a socket owned by this user. A socket file removed or
/// replaced while open is noticed at the supervisor's next look and the socket made again.
class UnixSession final : public DatagramSession {
 public:
  struct Options {
    std::string Home = ".";
    std::string Name = "korvex.sock";
    int32_t ReadBytes = 2097152;
    /// The group the applications share with the agent (shm_group), by name or number; empty,
    /// or a group not found: the agent's.
    std::string Group;
    /// How often the supervisor looks whether the socket file is still the one it bound.
    std::chrono::milliseconds Check{5000};
  };

  explicit UnixSession(Options options);
  ~UnixSession() override;

  /// The socket path.
  std::string LocalAddress() const override { return path_; }

 protected:
  int OpenSocket() override;
  bool StillBoundLocked() const override;
  bool RefuseNewLocked(int fd) override;

 private:
  const Options options_;
  const std::string path_;
  // The bound socket file, guarded by the session lock.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace korvex::extension
