/*
 * Opens the UDP socket of the application channel, tells where it is bound, and can turn new
 * senders away while the socket stays open. OpenSocket resolves the configured host, binds the
 * first address found and hands the descriptor to its caller, or -1 with the cause logged. Port
 * asks the kernel for the bound port instead of trusting the options, and LocalAddress joins that
 * port to the configured host. RefuseNewLocked serves a stop by connecting the socket to its own
 * address.
 */
#include "extension/UdpSession.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "baselib/util/iputil/iputil.h"
#include "error/error.h"
#include "util/logutil/logutil.h"

namespace korvex::extension {

namespace {
namespace logutil = korvex::util::logutil;
namespace iputil = korvex::baselib::util::iputil;

// A read takes up to this many datagrams of at most 64 KiB each.
constexpr size_t kUdpSlots = 16;
// One read can bring in at most 16 * 65536 = 1048576 bytes.
constexpr size_t kUdpSlotBytes = 65536;
constexpr size_t kMaxClients = 1024;
}  // namespace

UdpSession::UdpSession(Options options)
    : DatagramSession(kUdpSlots, kUdpSlotBytes, kMaxClients,
                      {"KX631", "KX637", "session.ClientAddrList len: 0", "KX622"}),
      options_(std::move(options)) {}

// Stopped here and not left to the base destructor, because by then the overrides of this class
// can no longer be called.
UdpSession::~UdpSession() { Stop(); }

uint16_t UdpSession::Port() const {
  const int fd = Fd();
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  // The port is stored in network byte order: 6600 is the bytes 0x19 0xC8, which ntohs turns back
  // into 6600 on any host.
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<sockaddr_in&>(a).sin_port);
}

std::string UdpSession::LocalAddress() const {
  // With an empty host the text begins with the colon, and while the socket is closed the port
  // part is 0.
  return options_.Host + ":" + std::to_string(Port());
}

int UdpSession::OpenSocket() {
  int fd = -1;
  const bool ok = logutil::Guard("KX633", "UDP open Recover: ", [&] {
    const std::string port = std::to_string(options_.Port);
    logutil::Println("KX632", "Net UDP: Try to.... ",
                     options_.Host.empty() ? "every address" : options_.Host, ":", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // With a null host, AI_PASSIVE yields the wildcard address; AI_NUMERICSERV skips the lookup of
    // service names.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const char* host = options_.Host.empty() ? nullptr : options_.Host.c_str();
    if (const int r = ::getaddrinfo(host, port.c_str(), &hints, &res); r != 0) {
      logutil::Println("KX633", "Create UDP Error: ", ::gai_strerror(r));
      return;
    }
    fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, res->ai_addr, res->ai_addrlen) == 0;
    // Kept at once, since freeaddrinfo and close may overwrite errno.
    const int err = errno;
    ::freeaddrinfo(res);
    if (!bound) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      const std::string text = korvex::ErrnoText(err);
      if (err == EADDRINUSE) {
        logutil::Infoln("KX634", "Exit. UDP Bind Listener Error: ", text);
        // The callback may end the process, as the one set by GetUdpSession does; if it returns,
        // the caller gets -1.
        if (options_.PortInUse) options_.PortInUse(text);
        return;
      }
      logutil::Println("KX633", "Create UDP Error: ", text);
      return;
    }
    const int size = options_.ReadBytes;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The address and port the socket is bound to, where applications must send.
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    logutil::Println("KX635", "Net UDP: Listener ", iputil::AddressText(self),
                     ",ReadBuffer=", size);
  });
  // A throw after the socket was made would otherwise leak the descriptor.
  if (!ok && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

bool UdpSession::RefuseNewLocked(int fd) {
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
    // Bound to every address, the socket is also the loopback address's.
    if (self.ss_family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(self);
      if (a.sin_addr.s_addr == htonl(INADDR_ANY)) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (self.ss_family == AF_INET6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(self);
      if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) a.sin6_addr = in6addr_loopback;
    }
    // Connected to itself, the socket takes datagrams from no other sender: the kernel refuses
    // theirs as at a closed port, and keeps what the socket holds.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&self), len) == 0) return true;
  }
  // The errno shown is that of getsockname or of connect, whichever failed.
  logutil::Println("KX633",
                   "UDP socket not closed to new datagrams, it is read until the stop ends: ",
                   korvex::ErrnoText(errno));
  return false;
}

}  // namespace korvex::extension
