#pragma once

#include <cstdint>
#include <string>

#include "extension/DatagramSession.h"

namespace korvex::extension {

/// The unix datagram socket of the application channel: the file `Name` in the agent home,
/// mode 0660. The name must be a plain file name; a file already there is replaced only when it
/// is a socket owned by this user.
class UnixSession final : public DatagramSession {
 public:
  struct Options {
    std::string Home = ".";
    std::string Name = "korvex.sock";
    int32_t ReadBytes = 2097152;
  };

  explicit UnixSession(Options options);
  ~UnixSession() override;

  /// The socket path.
  std::string LocalAddress() const override { return path_; }

 protected:
  int OpenSocket() override;

 private:
  const Options options_;
  const std::string path_;
};

}  // namespace korvex::extension
