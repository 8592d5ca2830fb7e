#include "test/support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace korvex::test::support {
namespace {

// A TCP socket bound to `address` (host order) at a free port, or -1.
int Bind(uint32_t address, uint16_t* port, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port of the type that nothing holds at the moment.
uint16_t FreePort(int type) {
  uint16_t port = 0;
  const int fd = Bind(INADDR_LOOPBACK, &port, type);
  if (fd >= 0) ::close(fd);
  return port;
}

// Bound as Bind() does, then listening; -1 when either fails.
int Listen(uint32_t address, uint16_t* port, int backlog) {
  const int fd = Bind(address, port);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int ListenTcp(uint32_t address, uint16_t& port) { return Listen(address, &port, 16); }

LoopbackListener::LoopbackListener(int backlog) { fd_ = Listen(INADDR_LOOPBACK, &port_, backlog); }

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LoopbackListener::Address() const { return "127.0.0.1:" + std::to_string(port_); }

int LoopbackListener::Accept(std::chrono::milliseconds within) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) != 1 || (p.revents & POLLIN) == 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackListener::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

uint16_t ClosedPort() {
  uint16_t port = 0;
  // Left open on purpose, bound but not listening, until the program exits: a port given back
  // goes to the next listener bound to port 0, in any test program, and an agent still retrying
  // this one would then reach that test's collector.
  (void)Bind(INADDR_LOOPBACK, &port);
  return port;
}

uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }
uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM); }

HttpStub::HttpStub(std::string status, std::string body, bool silent)
    : status_(std::move(status)), body_(std::move(body)), silent_(silent) {
  if (listener_.Ok()) thread_ = std::thread([this] { Serve(); });
}

HttpStub::~HttpStub() {
  listener_.Shutdown();
  if (thread_.joinable()) thread_.join();
}

std::string HttpStub::LastRequest() {
  std::lock_guard lock(mu_);
  return request_;
}

std::string HttpStub::LastRequestLine() {
  const std::string r = LastRequest();
  return r.substr(0, r.find("\r\n"));
}

void HttpStub::Serve() {
  std::vector<int> held;  // a silent stub keeps its clients open until it ends
  for (;;) {
    const int c = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;  // the listener was shut down
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      request_ = req;
    }
    if (silent_) {
      held.push_back(c);
      continue;
    }
    const std::string resp = "HTTP/1.1 " + status_ +
                             "\r\nContent-Length: " + std::to_string(body_.size()) +
                             "\r\nConnection: close\r\n\r\n" + body_;
    (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  for (int c : held) ::close(c);
}

}  // namespace korvex::test::support
