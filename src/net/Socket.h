#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "baselib/io/Connection.h"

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

  /// Each socket Dial tries, before its connect; false gives the attempt up.
  using Opening = std::function<bool(const std::shared_ptr<Socket>&)>;
  /// Dials host:port within timeout_ms; null on failure, with the reason in err. A socket handed
  /// to `opening` can be shut down (Shutdown) from any thread, which ends its connect at once.
  static std::shared_ptr<Socket> Dial(const std::string& host, int32_t port, int64_t timeout_ms,
                                      std::string* err = nullptr, const Opening& opening = {});

  /// Deadlines are agent-clock milliseconds; 0 means none.
  void SetReadDeadline(int64_t at) { read_deadline_.store(at); }
  void SetWriteDeadline(int64_t at) { write_deadline_.store(at); }
  void SetDeadline(int64_t at) {
    SetReadDeadline(at);
    SetWriteDeadline(at);
  }

  /// Reads with the read deadline; "i/o timeout" once it has passed, "connection shut down"
  /// once Shutdown() was called.
  std::optional<size_t> Read(std::span<uint8_t> dst, std::string* err = nullptr) override;
  /// Writes every byte before the write deadline; false with the reason in err otherwise. Never
  /// raises SIGPIPE. `written`, when given, receives the bytes the socket took either way.
  bool WriteAll(std::span<const uint8_t> src, std::string* err = nullptr,
                size_t* written = nullptr);
  /// Ends this side: blocked readers and writers return with an error at once, and the peer gets
  /// what the socket took, then the end of the stream. The receive side stays open: Linux answers
  /// data that reaches a socket shut for reading with a reset, which would discard what the peer
  /// has not read yet; DiscardInput takes it instead.
  void Shutdown();
  /// True once Shutdown() was called.
  bool IsShutDown() const { return shut_.load(); }
  /// Reads and drops what the peer sent (up to 1 MiB a call), without waiting.
  void DiscardInput();
  /// True once the connection is gone at the peer's side (reset, or closed by both sides): what
  /// the peer has not acknowledged by then it will never read. The end of the peer's stream alone
  /// is no such sign: a peer that ended its side may still read, and its side acknowledges what it
  /// takes until its socket is closed, which answers later data with a reset.
  bool PeerGone() const;
  /// True once the peer has ended its stream (its end received: close wait, last ack, closing).
  bool PeerEnded() const;
  /// Bytes the socket took that the peer has not acknowledged yet; none when they cannot be read.
  std::optional<int64_t> Unacked() const;
  /// Shutdown, then a reset of the connection: what the peer has not acknowledged is discarded
  /// instead of being sent later.
  void Abort();

  /// The connection's TCP state (TCP_ESTABLISHED, ...); TCP_CLOSE when it cannot be read.
  int State() const;

  /// "address:port" of each end.
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  int Fd() const { return fd_; }

 private:
  // Connects the non-blocking descriptor within timeout_ms, or until Shutdown().
  bool ConnectWithin(const sockaddr* addr, socklen_t len, int64_t timeout_ms, std::string* err);

  int fd_;
  int wake_fd_;  // an eventfd made readable by Shutdown(), polled beside fd_ by every wait
  std::atomic<bool> shut_{false};
  std::atomic<bool> fin_queued_{false};  // Shutdown() queued the end of our stream
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
};

}  // namespace korvex::net
