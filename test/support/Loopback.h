#pragma once

// Loopback peers for tests: a listener on a free port, a port nothing listens on, and a small
// HTTP stub. Everything binds 127.0.0.1 only, except a ListenTcp() asked for another address.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvex::test::support {

/// A TCP listener on 127.0.0.1 at a free port; closed on destruction.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  /// False when the socket could not be set up.
  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  uint16_t Port() const { return port_; }
  /// "127.0.0.1:<port>".
  std::string Address() const;
  /// One accepted connection within the time, or -1; the caller closes it.
  int Accept(std::chrono::milliseconds within = std::chrono::seconds(10));
  /// Ends a blocked Accept() on another thread and refuses later connections.
  void Shutdown();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

/// A TCP listener on `address` (host order, INADDR_LOOPBACK or INADDR_ANY) at a free port, which
/// it stores in `port`; the descriptor, or -1. The caller closes it.
int ListenTcp(uint32_t address, uint16_t& port);

/// A loopback port on which nothing listens: a connect is refused. The port stays bound, and so
/// given to no other socket, until the test program exits.
uint16_t ClosedPort();
/// A loopback UDP port nothing holds at the moment of the call, for an agent's application port.
uint16_t FreeUdpPort();
/// The same for TCP, for a port the agent listens on.
uint16_t FreeTcpPort();

/// A one-thread HTTP/1.1 server on 127.0.0.1 that answers every request with a fixed status and
/// body and "Connection: close", or, when `silent`, reads the request and never answers.
class HttpStub {
 public:
  HttpStub(std::string status, std::string body, bool silent = false);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  /// "127.0.0.1:<port>".
  std::string Address() const { return listener_.Address(); }
  /// The whole head of the last request, and its first line.
  std::string LastRequest();
  std::string LastRequestLine();

 private:
  void Serve();

  std::string status_, body_;
  bool silent_;
  LoopbackListener listener_;
  std::mutex mu_;
  std::string request_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace korvex::test::support
