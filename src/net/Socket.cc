/*
 * Opens and drives one non-blocking TCP connection, turning the kernel's would-block answers into
 * waits that end at a deadline or a shutdown. Dial hands out a socket only after ConnectWithin
 * succeeds; Read and WriteAll then try the system call first and poll only when it cannot proceed.
 * Each wait also polls an eventfd, which Shutdown makes readable after setting the shared flag, so
 * a thread blocked elsewhere wakes and finds the flag. The remaining methods ask the kernel for
 * the connection's state and unacknowledged bytes, which tell how much the peer's side took.
 */
#include "net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/iputil/iputil.h"
#include "error/error.h"

namespace korvex::net {
namespace {

namespace dateutil = korvex::baselib::util::dateutil;

// Milliseconds left before `deadline` for poll(); -1 without a deadline.
int PollWait(int64_t deadline) {
  if (deadline <= 0) return -1;
  // A deadline already passed clamps to 0, which Read and WriteAll report as a timeout without
  // polling. The upper clamp keeps a distant deadline within poll's int; the callers' loops then
  // compute the rest anew.
  return static_cast<int>(std::clamp<int64_t>(deadline - dateutil::SystemNow(), 0, INT32_MAX));
}

}  // namespace

// If eventfd fails, wake_fd_ is -1: poll ignores negative descriptors, and the destructor and
// Shutdown check for it.
Socket::Socket(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Socket::~Socket() {
  ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::shared_ptr<Socket> Socket::Dial(const std::string& host, int32_t port, int64_t timeout_ms,
                                     std::string* err, const Opening& opening) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    korvex::SetError(err, "dial tcp " + host + ":" + service + ": " + gai_strerror(rc));
    return nullptr;
  }
  std::shared_ptr<Socket> out;
  for (addrinfo* ai = res; ai != nullptr && !out; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      korvex::SetError(err, korvex::ErrnoText(errno));
      continue;
    }
    // From here the Socket owns fd, so leaving this pass by continue or break closes it unless
    // `opening` kept a reference.
    auto sock = std::make_shared<Socket>(fd);
    // Runs before the connect so that another thread can already shut the attempt down. A refusal
    // ends the whole dial, while a failed connect moves on to the next resolved address.
    if (opening && !opening(sock)) {
      korvex::SetError(err, "dial tcp " + host + ":" + service + ": attempt given up");
      break;
    }
    std::string e;
    if (!sock->ConnectWithin(ai->ai_addr, ai->ai_addrlen, timeout_ms, &e)) {
      korvex::SetError(err, "dial tcp " + host + ":" + service + ": " + e);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out = std::move(sock);
  }
  ::freeaddrinfo(res);
  return out;
}

bool Socket::ConnectWithin(const sockaddr* addr, socklen_t len, int64_t timeout_ms,
                           std::string* err) {
  if (::connect(fd_, addr, len) == 0) return true;
  // After EINTR the connect goes on in the background just as after EINPROGRESS, so both are
  // waited for below and the call is not repeated.
  if (errno != EINPROGRESS && errno != EINTR)
    return korvex::SetError(err, korvex::ErrnoText(errno));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (shut_.load()) return korvex::SetError(err, "connection shut down");
    // Rounding up keeps the last fraction of a millisecond from becoming a zero wait: 0.4 ms left
    // polls for 1 ms, and the timeout is reported only once the deadline is reached.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (timeout_ms > 0 && left.count() <= 0) return korvex::SetError(err, "i/o timeout");
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(p, 2, timeout_ms > 0 ? static_cast<int>(left.count()) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return korvex::SetError(err, korvex::ErrnoText(errno));
    // Only the eventfd fired or the wait ran out; the checks at the top of the loop tell which.
    if (p[0].revents == 0) continue;
    // A failed connect makes the descriptor ready too, so SO_ERROR decides between success and
    // failure.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return korvex::SetError(err, korvex::ErrnoText(soerr));
    return true;
  }
}

std::optional<size_t> Socket::Read(std::span<uint8_t> dst, std::string* err) {
  if (dst.empty()) return 0;
  for (;;) {
    if (shut_.load()) {
      korvex::SetError(err, "connection shut down");
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd_, dst.data(), dst.size(), MSG_DONTWAIT);
    // Zero is the end of the peer's stream and is returned as a count, not as an error.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      korvex::SetError(err, korvex::ErrnoText(errno));
      return std::nullopt;
    }
    // The deadline is loaded on each pass, so a changed one counts from the next pass on but does
    // not shorten a poll already running. Data already received is returned even after the
    // deadline, since recv comes first.
    const int wait = PollWait(read_deadline_.load());
    if (wait == 0) {
      korvex::SetError(err, "i/o timeout");
      return std::nullopt;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, wait) < 0 && errno != EINTR) {
      korvex::SetError(err, korvex::ErrnoText(errno));
      return std::nullopt;
    }
  }
}

bool Socket::WriteAll(std::span<const uint8_t> src, std::string* err, size_t* written) {
  // Loaded once, unlike in Read: a deadline set during the call applies to the next write.
  const int64_t deadline = write_deadline_.load();
  size_t off = 0;
  const auto fail = [&](std::string why) {
    // Reports a partial write: if the socket took 4 of 10 bytes before the failure, `written` is
    // 4.
    if (written != nullptr) *written = off;
    return korvex::SetError(err, std::move(why));
  };
  while (off < src.size()) {
    // Has no MSG_DONTWAIT, so the deadline holds only because the descriptor itself is
    // non-blocking, as Dial creates it.
    const ssize_t n = ::send(fd_, src.data() + off, src.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(korvex::ErrnoText(errno));
    if (shut_.load()) return fail("connection shut down");
    const int wait = PollWait(deadline);
    if (wait == 0) return fail("i/o timeout");
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, wait) < 0 && errno != EINTR) return fail(korvex::ErrnoText(errno));
  }
  if (written != nullptr) *written = off;
  return true;
}

void Socket::Shutdown() {
  if (shut_.exchange(true)) return;
  // The end of the stream takes a sequence number of its own: from ESTABLISHED or CLOSE_WAIT it
  // is queued behind the data, and the unacknowledged count includes it until it is answered.
  const int state = State();
  // The state has to be read before the shutdown below, which moves the connection on to FIN_WAIT1
  // or LAST_ACK.
  fin_queued_.store(state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT);
  ::shutdown(fd_, SHUT_WR);
  // No method reads the eventfd back, so it stays readable and later polls return at once too. The
  // flag is set before this write, so a woken thread sees it.
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void Socket::DiscardInput() {
  uint8_t sink[16 << 10];
  // At most 1 MiB a call: a peer that sends without end cannot hold the caller.
  for (int i = 0; i < 64;) {
    // Only reads that gave data count towards the limit: 64 reads of at most 16 KiB make 1 MiB,
    // and less when the reads come back short.
    const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      ++i;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // nothing more now, the end of the stream, or an error PeerGone tells
  }
}

int Socket::State() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  // An unreadable state counts as closed, so PeerGone is then true.
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return TCP_CLOSE;
  return info.tcpi_state;
}

bool Socket::PeerGone() const { return State() == TCP_CLOSE; }

bool Socket::PeerEnded() const {
  const int state = State();
  return state == TCP_CLOSE_WAIT || state == TCP_LAST_ACK || state == TCP_CLOSING;
}

std::optional<int64_t> Socket::Unacked() const {
  int n = 0;
  if (::ioctl(fd_, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  // With 100 data bytes and the end of the stream outstanding, the kernel counts 101 and the
  // result is 100; with only the end outstanding, 1 becomes 0. The state is checked as well
  // because the flag is set shortly before the end is really queued.
  if (n > 0 && fin_queued_.load()) {
    // Unanswered, the end of the stream is the last of the count; answered, the count is 0.
    switch (State()) {
      case TCP_FIN_WAIT1:
      case TCP_CLOSING:
      case TCP_LAST_ACK:
      case TCP_CLOSE:
        return n - 1;
      default:
        break;
    }
  }
  return n;
}

// Shutdown goes first so that blocked readers and writers wake and the flag is set before the
// connection is dissolved.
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
  return korvex::baselib::util::iputil::AddressText(ss);
}

std::string Socket::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails once the connection is dissolved, for example after Abort, and the text is then empty.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return korvex::baselib::util::iputil::AddressText(ss);
}

}  // namespace korvex::net
