#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "baselib/io/Connection.h"
#include "baselib/io/FdConnection.h"

namespace korvex::net {

/// One TCP connection to the collector. It owns its descriptor and closes it only when the last
/// holder drops it; Shutdown() wakes every reader and writer at once, so a Close on another
/// thread never leaves a descriptor number in use that the kernel could hand out again.
class Socket final : public baselib::io::Connection {
 public:
  explicit Socket(int fd);
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  /// Dials host:port within timeout_ms; null and err set on failure.
  static std::shared_ptr<Socket> Dial(const std::string& host, int32_t port, int64_t timeout_ms,
                                      std::string& err);

  /// Deadlines are agent-clock milliseconds; 0 means none.
  void SetReadDeadline(int64_t at) { read_deadline_.store(at); }
  void SetWriteDeadline(int64_t at) { write_deadline_.store(at); }
  void SetDeadline(int64_t at) {
    SetReadDeadline(at);
    SetWriteDeadline(at);
  }

  /// Reads with the read deadline; "i/o timeout" once it has passed.
  size_t Read(std::span<uint8_t> dst, std::string& err) override;
  /// Writes every byte before the write deadline; false with err set otherwise. Never raises
  /// SIGPIPE. `written`, when given, receives the bytes the socket took either way.
  bool WriteAll(std::span<const uint8_t> src, std::string& err, size_t* written = nullptr);
  /// Ends both directions; blocked readers and writers return with an error.
  void Shutdown();
  /// Bytes the socket took that the peer has not acknowledged yet; 0 when unknown.
  int64_t Unacked() const;
  /// Shutdown, then a reset of the connection: what the peer has not acknowledged is discarded
  /// instead of being sent later.
  void Abort();

  /// "address:port" of each end.
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  int Fd() const { return fd_; }

 private:
  int fd_;
  baselib::io::FdConnection conn_;
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
};

}  // namespace korvex::net
