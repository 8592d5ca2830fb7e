#include "net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "baselib/util/dateutil/dateutil.h"
#include "error/error.h"

namespace korvex::net {
namespace {

namespace dateutil = korvex::baselib::util::dateutil;

std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// Milliseconds left before `deadline` for poll(); -1 without a deadline.
int PollWait(int64_t deadline) {
  if (deadline <= 0) return -1;
  return static_cast<int>(std::clamp<int64_t>(deadline - dateutil::SystemNow(), 0, INT32_MAX));
}

// Connects the non-blocking fd within timeout_ms.
bool ConnectWithin(int fd, const sockaddr* addr, socklen_t len, int64_t timeout_ms,
                   std::string& err) {
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) {
    err = korvex::ErrnoText(errno);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (timeout_ms > 0 && left.count() <= 0) {
      err = "i/o timeout";
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, timeout_ms > 0 ? static_cast<int>(left.count()) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      err = korvex::ErrnoText(errno);
      return false;
    }
    if (ready == 0) continue;
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      err = korvex::ErrnoText(soerr);
      return false;
    }
    return true;
  }
}

}  // namespace

Socket::Socket(int fd) : fd_(fd), conn_(fd, std::chrono::milliseconds(0)) {}

Socket::~Socket() { ::close(fd_); }

std::shared_ptr<Socket> Socket::Dial(const std::string& host, int32_t port, int64_t timeout_ms,
                                     std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    err = "dial tcp " + host + ":" + service + ": " + gai_strerror(rc);
    return nullptr;
  }
  std::shared_ptr<Socket> out;
  for (addrinfo* ai = res; ai != nullptr && !out; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      err = korvex::ErrnoText(errno);
      continue;
    }
    std::string e;
    if (!ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, timeout_ms, e)) {
      err = "dial tcp " + host + ":" + service + ": " + e;
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out = std::make_shared<Socket>(fd);
  }
  ::freeaddrinfo(res);
  return out;
}

size_t Socket::Read(std::span<uint8_t> dst, std::string& err) {
  const int64_t deadline = read_deadline_.load();
  if (deadline > 0) {
    const int64_t left = deadline - dateutil::SystemNow();
    if (left <= 0) {
      err = "i/o timeout";
      return 0;
    }
    conn_.SetReadTimeout(std::chrono::milliseconds(left));
  } else {
    conn_.SetReadTimeout(std::chrono::milliseconds(0));
  }
  return conn_.Read(dst, err);
}

bool Socket::WriteAll(std::span<const uint8_t> src, std::string& err, size_t* written) {
  const int64_t deadline = write_deadline_.load();
  size_t off = 0;
  const auto fail = [&](std::string why) {
    err = std::move(why);
    if (written != nullptr) *written = off;
    return false;
  };
  while (off < src.size()) {
    const ssize_t n = ::send(fd_, src.data() + off, src.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(korvex::ErrnoText(errno));
    const int wait = PollWait(deadline);
    if (wait == 0) return fail("i/o timeout");
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return fail(korvex::ErrnoText(errno));
  }
  if (written != nullptr) *written = off;
  return true;
}

void Socket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

int64_t Socket::Unacked() const {
  int n = 0;
  if (::ioctl(fd_, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return n;
}

void Socket::Abort() {
  Shutdown();
  // Dissolves the connection with a reset, which discards what the peer has not acknowledged;
  // the descriptor stays valid for its holders.
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  (void)::connect(fd_, &unspec, sizeof unspec);
}

std::string Socket::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss);
}

std::string Socket::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss);
}

}  // namespace korvex::net
