#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "baselib/io/Connection.h"

namespace korvex::baselib::io {

/// A connection over a stream file descriptor (socket or pipe) with a per-read time-out.
/// It does not own the descriptor: its owner closes it after the readers are gone.
class FdConnection : public Connection {
 public:
  /// A time-out of zero or less waits without limit.
  FdConnection(int fd, std::chrono::milliseconds read_timeout);

  void SetReadTimeout(std::chrono::milliseconds read_timeout) { timeout_ = read_timeout; }
  int Fd() const { return fd_; }

  /// Errors: "i/o timeout" when nothing arrived in time, else the system's text. Interrupted
  /// waits and reads are retried.
  std::optional<size_t> Read(std::span<uint8_t> dst, std::string* err = nullptr) override;

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
};

}  // namespace korvex::baselib::io
