/*
 * Relays TCP connections from clients to a collector, after checking that the address asked for
 * really belongs to one. Open binds the listener, Serve accepts, and each client gets a worker
 * thread running ServeClient, which reads the request, dials the collector, answers with data from
 * the access key and then copies bytes both ways through two Relay calls. A Client record is
 * shared by those threads, and its running count decides who removes it. Cancel wakes and ends
 * Serve through an eventfd, while Close drops the listener and shuts down every client.
 */
#include "extension/fowarder/TcpFowarder.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "agent/config/config.h"
#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/logger/EmptyLogger.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"
#include "error/error.h"
#include "lang/license/license.h"
#include "net/Socket.h"
#include "net/net.h"
#include "util/logutil/logutil.h"

namespace korvex::extension::fowarder {
namespace {

namespace io = korvex::baselib::io;
namespace stringutil = korvex::baselib::util::stringutil;
namespace logutil = korvex::util::logutil;

// Each Relay call has its own buffer, so a connected client uses two, 256 KiB together.
constexpr size_t kCopyBuffer = 128 * 1024;

// One resolved endpoint, IPv4-mapped IPv6 addresses folded to IPv4 so the two forms compare equal.
struct Endpoint {
  // Stays 0 for a socket address that is neither IPv4 nor IPv6; Resolve drops such entries.
  int family = 0;
  uint8_t addr[16] = {};
  uint16_t port = 0;

  bool operator==(const Endpoint& o) const {
    // An IPv4 address fills only the first 4 bytes of addr, so only those are compared.
    const size_t n = family == AF_INET ? 4 : 16;
    return family == o.family && port == o.port && std::memcmp(addr, o.addr, n) == 0;
  }
  std::string Host() const {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, addr, text, sizeof text);
    return text;
  }
  bool Loopback() const {
    if (family == AF_INET) return addr[0] == 127;
    static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(addr, kLoop, 16) == 0;
  }
  bool Unspecified() const {
    static const uint8_t kZero[16] = {};
    return std::memcmp(addr, kZero, family == AF_INET ? 4 : 16) == 0;
  }
};

Endpoint FromSockaddr(const sockaddr* sa) {
  Endpoint e;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    e.family = AF_INET;
    std::memcpy(e.addr, &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    e.port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(e.addr, in6->sin6_addr.s6_addr + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr, &in6->sin6_addr, 16);
    }
  }
  return e;
}

// "host:port" (or "[v6]:port") resolved to every address; empty when it does not split or resolve.
std::vector<Endpoint> Resolve(const std::string& address) {
  // The last colon splits, so "[::1]:6600" gives the host "[::1]" and the port "6600"; the
  // brackets are then stripped for the lookup.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Digits only, as AI_NUMERICSERV allows no service names.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return {};
  std::vector<Endpoint> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Endpoint e = FromSockaddr(ai->ai_addr);
    if (e.family != 0) out.push_back(e);
  }
  ::freeaddrinfo(res);
  return out;
}

// An address of this host: loopback, unspecified, or one a socket can bind to.
bool IsLocal(const Endpoint& e) {
  if (e.Loopback() || e.Unspecified()) return true;
  const int fd = ::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len;
  if (e.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, e.addr, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, e.addr, 16);
    len = sizeof(sockaddr_in6);
  }
  const bool local = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return local;
}

// A listening socket on the host's first address that binds (every interface, IPv4 and IPv6,
// for an empty host); -1 with the cause.
int ListenOn(const std::string& host, int32_t port, std::string& cause) {
  addrinfo hints{};
  // An empty host asks for the IPv6 wildcard alone; with IPV6_V6ONLY switched off below, that one
  // socket takes IPv4 clients as well.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      rc != 0) {
    cause = "lookup " + host + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Stops at the first address that both binds and listens. If none does, cause holds the last
  // failure.
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      cause = korvex::ErrnoText(errno);
      continue;
    }
    // SO_REUSEADDR lets a restarted agent bind while connections of the earlier run are still in
    // TIME_WAIT.
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      cause = korvex::ErrnoText(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

// Every configured host is paired with the one configured port.
std::vector<std::string> ConfiguredCollectors() {
  const auto conf = korvex::agent::config::GetConfig();
  std::vector<std::string> out;
  for (const std::string& h : conf->KorvexHost) {
    out.push_back(h + ":" + std::to_string(conf->KorvexPort));
  }
  return out;
}

struct Request {
  uint8_t flag = 0;
  std::string address;
  std::string access_key;
};

// The request is a source byte, a flag byte and a length-prefixed block holding the address and
// then the access key. The block is parsed by a reader of its own, so a bad text length inside it
// cannot consume bytes of the socket beyond the block.
Request ReadRequest(korvex::net::Socket& sock) {
  io::DataInputX in(sock, REQUEST_BLOCK_MAX);
  Request r;
  (void)in.ReadByte();  // source
  r.flag = in.ReadByte();
  const std::vector<uint8_t> block = in.ReadIntBytesLimit(REQUEST_BLOCK_MAX);
  io::DataInputX b{std::span<const uint8_t>(block)};
  r.address = b.ReadText();
  r.access_key = b.ReadText();
  return r;
}

}  // namespace

struct TcpFowarder::Client {
  std::shared_ptr<korvex::net::Socket> client;
  std::mutex mu;  // guards collector
  // Null until ServeClient has dialled; ShutdownBoth allows for that.
  std::shared_ptr<korvex::net::Socket> collector;
  // Goes from 1 to 3 when copying starts; each of the two Relay calls and the end of ServeClient
  // gives one back through Ended.
  std::atomic<int> running{1};  // serving thread, then the two copy threads
  std::string client_addr;
  std::string collector_addr;

  // Called from Close on another thread as well as from the serving thread. It only shuts the
  // sockets down, so threads still using them keep valid objects.
  void ShutdownBoth() {
    client->Shutdown();
    std::lock_guard lock(mu);
    if (collector) collector->Shutdown();
  }
};

TcpFowarder::TcpFowarder() = default;

// The order is needed: Close shuts the client sockets so that blocked copies return, Join then
// waits for the workers, which use this object, and the eventfd goes last because Cancel writes to
// it.
TcpFowarder::~TcpFowarder() {
  Cancel();
  Close();
  if (workers_) workers_->Join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

korvex::baselib::logger::Logger& TcpFowarder::Log() const {
  static korvex::baselib::logger::EmptyLogger discard;
  return conf.Log != nullptr ? *conf.Log : discard;
}

// Blocks in Serve until the listener is cancelled or closed; false means that it never opened.
bool TcpFowarder::Listen(int32_t port, std::string* err) {
  if (!Open(port, err)) return false;
  Serve();
  return true;
}

bool TcpFowarder::Open(int32_t port, std::string* err) {
  Log().Debug("Start Listen :" + std::to_string(port));
  conf.Port = port;
  // Opening again also shuts down the clients of the earlier listener, since Close does both.
  if (listen_fd_ >= 0) Close();
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Each client holds its serving thread, later two copying threads.
  if (!workers_) {
    // Two threads per client are enough because the serving thread does one of the copies itself:
    // 100 clients give a limit of 200. A negative MaxClients counts as 0. The pool is made once,
    // so a later change of MaxClients does not resize it.
    workers_.emplace(korvex::baselib::util::sync::Workers::Options{
        .Limit = 2 * static_cast<size_t>(std::max(conf.MaxClients, 0)),
        .Failed = logutil::GuardFailed(Log(), "KX130007", "Recover ")});
  }

  // A host set in conf wins even when it is empty, which means every interface; only an unset one
  // falls back to the configuration.
  const std::string host = conf.Host ? *conf.Host : korvex::agent::config::getValue("net_ipc_host");
  std::string cause;
  const int fd = ListenOn(host, port, cause);
  if (fd < 0) {
    Log().Println("KX130005",
                  "Error: Unable to create socket. :" + std::to_string(port) + " " + cause);
    if (err != nullptr) *err = cause;
    return false;
  }
  listen_fd_ = fd;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  // With port 0 the kernel chooses, and the real port must be stored because ServeClient compares
  // it to recognise requests aimed at this listener.
  conf.Port = FromSockaddr(reinterpret_cast<const sockaddr*>(&bound)).port;
  Log().Println("KX130005-1", "Fowarder open TCP Listener :" + std::to_string(conf.Port));
  return true;
}

void TcpFowarder::Serve() {
  bool serving = true;
  while (serving && !cancelled_.load()) {
    // The guard wraps a single pass, so an exception costs that pass and not the whole loop. The
    // lambda ends the loop by clearing serving; a plain return just polls again.
    logutil::Guard(
        Log(), "KX130004", "Recover ",
        [&] {
          // There is no timeout, so an idle loop notices Cancel only through the second
          // descriptor.
          pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
          if (::poll(p, 2, -1) < 0) {
            if (errno != EINTR) Log().Println("KX130006", "poll: " + korvex::ErrnoText(errno));
            return;
          }
          // Nothing in the loop reads the eventfd, so once written it stays readable and a wake-up
          // cannot be missed. POLLNVAL means the listening descriptor is already closed.
          if (cancelled_.load() || p[1].revents != 0 || (p[0].revents & POLLNVAL) != 0) {
            serving = false;
            return;
          }
          if ((p[0].revents & POLLIN) == 0) return;
          const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            Log().Printf("KX130006", "Unable to accept incoming messages over the socket. Error=%s",
                         korvex::ErrnoText(errno).c_str());
            if (errno == EBADF || errno == EINVAL) serving = false;  // the listener was closed
            return;
          }
          // The socket object takes the descriptor before any check, so every early return below
          // releases it.
          auto c = std::make_shared<Client>();
          c->client = std::make_shared<korvex::net::Socket>(fd);
          c->client_addr = c->client->RemoteAddr();
          if (active_.load() >= conf.MaxClients) {
            Log().Println("KX130006-1", "Too many clients, closing " + c->client_addr);
            return;  // the socket closes as c goes
          }
          {
            std::lock_guard lock(mu_);
            // Listed and counted before the thread starts, because Ended undoes both and a
            // short-lived client may get there at once. A failed Spawn calls Ended for the same
            // reason.
            clients_.push_back(c);
          }
          active_.fetch_add(1);
          Log().Println("KX130005-2", "Accpet client:" + c->client_addr);
          // The lambda holds its own reference to the client, which keeps the record alive after
          // it leaves the list.
          if (!workers_->Spawn([this, c] { ServeClient(c); })) {
            Log().Println("KX130006-1", "Too many clients, closing " + c->client_addr);
            Ended(c);
          }
        },
        /*error_call=*/true);
  }
}

void TcpFowarder::Cancel() {
  // The flag is set before the write, so the loop finds it when it wakes.
  cancelled_.store(true);
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

void TcpFowarder::Close() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // Locks are taken in the order mu_, then the client's mu inside ShutdownBoth; taking mu_ while
  // holding a client's mu could deadlock. Clients stay listed until their own threads call Ended.
  std::lock_guard lock(mu_);
  for (const auto& c : clients_) c->ShutdownBoth();
}

void TcpFowarder::Ended(const std::shared_ptr<Client>& c) {
  // fetch_sub returns the value before the subtraction, so 1 marks the last holder. With three
  // holders the calls see 3, 2 and 1, and only the third removes the client and lowers active_.
  if (c->running.fetch_sub(1) != 1) return;
  std::lock_guard lock(mu_);
  std::erase(clients_, c);
  active_.fetch_sub(1);
}

void TcpFowarder::ServeClient(const std::shared_ptr<Client>& c) {
  // Every way out of the guarded part ends the serving thread's share below.
  const bool served = logutil::Guard(Log(), "KX130007", "Recover ", [&] {
    Request req;
    // Limits how long a silent client can hold a thread. It is reset to 0 after the request, since
    // a relayed connection may be idle for longer.
    c->client->SetReadDeadline(korvex::baselib::util::dateutil::SystemNow() +
                               conf.RequestTimeoutMillis);
    try {
      req = ReadRequest(*c->client);
    } catch (...) {
      throw korvex::Error("KX130018 invalid license key error. " +
                          korvex::ExceptionText(std::current_exception()));
    }
    c->client->SetReadDeadline(0);
    const std::string address = stringutil::TrimEmpty(req.address);

    const std::vector<Endpoint> dest = Resolve(address);
    // The plain text comparison works even when the address does not resolve. The loop after it
    // catches other spellings, such as a host name or an interface address with the same port;
    // relaying to itself would make the forwarder its own client.
    bool self = address == "127.0.0.1:" + std::to_string(conf.Port);
    for (const Endpoint& e : dest) {
      self = self || (e.port == conf.Port && IsLocal(e));
    }
    if (self) {
      Log().Println("KX130007-02", "can't connect self " + address);
      c->client->Shutdown();
      return;
    }
    std::vector<Endpoint> allowed;
    // Asked and resolved again for each request, so a changed collector list applies to the next
    // client.
    for (const std::string& a : conf.Collectors ? conf.Collectors() : ConfiguredCollectors()) {
      for (const Endpoint& e : Resolve(a)) allowed.push_back(e);
    }
    const Endpoint* target = nullptr;
    for (const Endpoint& e : dest) {
      for (const Endpoint& a : allowed) {
        // The first match in the order of the lookup wins. The pointer stays valid because dest is
        // const and outlives its use.
        if (e == a && target == nullptr) target = &e;
      }
    }
    // An address that did not split or resolve also ends here, as dest is then empty.
    if (target == nullptr) {
      Log().Println("KX130007-03", "can't connect, not a collector address " + address);
      c->client->Shutdown();
      return;
    }

    // The checked address itself is dialled, so a second lookup cannot lead elsewhere.
    std::string err;
    auto collector = korvex::net::Socket::Dial(target->Host(), target->port,
                                               int64_t{conf.TcpConnectionTimeout} * 1000, err);
    if (!collector) {
      Log().Printf("KX130009", "can not connect to remote %s, %s", address.c_str(), err.c_str());
      c->client->Shutdown();
      return;
    }
    {
      // Close may call ShutdownBoth from another thread at this moment, so the pointer is set
      // under the lock.
      std::lock_guard lock(c->mu);
      c->collector = collector;
    }
    c->collector_addr = collector->RemoteAddr();

    int64_t pcode = 0;
    io::DataOutputX block;
    // A failure to parse the key leaves block partly written, but pcode is then set to 0 and the
    // block is never sent.
    if (!logutil::Guard(Log(), "KX130019", "Recover ", [&] {
          const auto key = korvex::lang::license::Parse(req.access_key);
          pcode = key.PCODE;
          block.WriteLong(key.PCODE);
          // This request flag gets one more field between the code and the key: the local address
          // of the collector connection without its port.
          if (req.flag == korvex::net::NET_REQ_FOWARDER_1) {
            const std::string local = collector->LocalAddr();
            block.WriteText(local.substr(0, local.find(':')));
          }
          block.WriteIntBytes(key.SECURE_KEY);
        })) {
      pcode = 0;
    }
    // 0 stands both for a failed parse and for a key that carries the code 0; either way the
    // client gets no answer.
    if (pcode == 0) {
      Log().Println("KX130007-01", "can't connect pcode 0 ,access_key=" +
                                       MaskAccessKey(req.access_key) + ", addr=" + address);
      c->ShutdownBoth();
      return;
    }

    // The answer is a source byte, a result flag matching the request's, and the length-prefixed
    // block.
    io::DataOutputX answer;
    answer.WriteByte(korvex::net::NETSRC_FOWARDER);
    answer.WriteByte(req.flag == korvex::net::NET_REQ_FOWARDER_1 ? korvex::net::NET_RES_FOWARDER_1
                                                                 : korvex::net::NET_RES_FOWARDER);
    answer.WriteIntBytes(block.ToByteArray());
    c->client->SetWriteDeadline(korvex::baselib::util::dateutil::SystemNow() +
                                conf.RequestTimeoutMillis);
    if (!c->client->WriteAll(answer.ToByteArray(), err)) throw korvex::Error(err);
    c->client->SetWriteDeadline(0);

    // Raised before the thread starts: otherwise a copy that ends at once could bring the count to
    // 0 and remove the client while this thread still uses it.
    c->running.fetch_add(2);
    if (!workers_->Spawn([this, c] { Relay(c, false); })) {
      // Takes back both shares, leaving 1. The throw then leads to ShutdownBoth and the final
      // Ended below.
      c->running.fetch_sub(2);
      throw korvex::Error("no thread for the client's copy");
    }
    Log().Printf("KX130008", "Connected to remote %s, pcode: %lld ", address.c_str(),
                 static_cast<long long>(pcode));
    // This thread does the collector-to-client copy itself and stays here until it ends.
    Relay(c, true);
  });
  // Only a throw leads here with the sockets possibly still open; the early returns have shut down
  // what they opened.
  if (!served) c->ShutdownBoth();
  Ended(c);
}

void TcpFowarder::Relay(const std::shared_ptr<Client>& c, bool to_client) {
  // Read without the lock: collector is set before either copy starts and is not changed
  // afterwards.
  korvex::net::Socket& src = to_client ? *c->collector : *c->client;
  korvex::net::Socket& dst = to_client ? *c->client : *c->collector;
  logutil::Guard(Log(), "KX130007", "Recover ", [&] {
    std::vector<uint8_t> buf(kCopyBuffer);
    std::string err;
    for (;;) {
      const size_t n = src.Read(buf, err);
      // A read of 0 bytes ends the copy; "EOF" is the ordinary close by the peer and is not logged
      // as an error.
      if (n == 0) {
        if (err != "EOF") {
          Log().Printf(to_client ? "KX130013" : "KX130017",
                       to_client ? "err write. %s" : "err read. %s", err.c_str());
        }
        break;
      }
      if (!dst.WriteAll(std::span<const uint8_t>(buf.data(), n), err)) {
        Log().Printf(to_client ? "KX130013" : "KX130017",
                     to_client ? "err write. %s" : "err read. %s", err.c_str());
        break;
      }
    }
  });
  // Whichever direction ends first ends both: the other copy wakes with an error.
  c->client->Shutdown();
  Log().Printf(to_client ? "KX130011" : "KX130015",
               to_client ? "close write dst %s" : "close read src %s", c->client_addr.c_str());
  c->collector->Shutdown();
  Log().Printf(to_client ? "KX130012" : "KX130016",
               to_client ? "close write src %s" : "close read dst %s", c->collector_addr.c_str());
  // Last, after both sockets are shut down, since this may take the client off the list.
  Ended(c);
}

Option WithLogger(korvex::baselib::logger::Logger& logger) {
  // Only a reference is captured and its address stored, so the logger must outlive the forwarder.
  return [&logger](TcpFowarder& f) { f.conf.Log = &logger; };
}

std::shared_ptr<TcpFowarder> NewTcpFowarder(std::initializer_list<Option> options) {
  auto fowarder = std::make_shared<TcpFowarder>();
  // Applied in the order given, so a later option overrides an earlier one that sets the same
  // field.
  for (const Option& o : options) o(*fowarder);
  return fowarder;
}

std::string MaskAccessKey(const std::string& key) {
  // A key of 8 characters or fewer is hidden entirely, as four shown characters would be half of
  // it or more; "ABCDEFGHI" becomes "ABCD***".
  return key.size() > 8 ? key.substr(0, 4) + "***" : "***";
}

}  // namespace korvex::extension::fowarder
