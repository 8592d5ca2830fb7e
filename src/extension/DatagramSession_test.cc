#include "extension/DatagramSession.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/counter/meter/meter.h"
#include "extension/UdpSession.h"
#include "extension/UnixSession.h"
#include "extension/extension.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"
#include "test/support/TestLogHome.h"
#include "test/support/Wait.h"

namespace korvex::extension {
namespace {

namespace fs = std::filesystem;
using korvex::test::support::TempDir;
using namespace std::chrono_literals;

const auto kNever = [] { return false; };

UdpSession::Options Udp(uint16_t port = 0) {
  UdpSession::Options o;
  o.Port = port;
  return o;
}
UnixSession::Options Unix(const TempDir& home, std::string name) {
  UnixSession::Options o;
  o.Home = home.Path().string();
  o.Name = std::move(name);
  return o;
}

std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// A UDP socket of an application, bound to `ip` (host order) at `port` (0: any).
class UdpApp {
 public:
  explicit UdpApp(uint32_t ip = INADDR_LOOPBACK, uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpApp() { ::close(fd_); }
  bool Ok() const { return ok_; }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void SendTo(uint16_t port, const std::string& s) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(s.size()));
  }
  // The next datagram within 2 s, or "<none>".
  std::string Recv() const {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Reads until `count` datagrams have arrived; their texts.
std::vector<std::string> ReadAll(DatagramSession& s, size_t count) {
  std::vector<std::string> got;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (got.size() < count && std::chrono::steady_clock::now() < end && s.WaitOpenFor(5s)) {
    auto lock = s.LockRead();
    for (const Received& r : s.Read(kNever)) got.push_back(Text(r.Bytes));
  }
  return got;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { korvex::test::support::UseProgramLogHome(); }
};

// Reads what the socket holds until a look finds its buffer empty, as the intake's readers do
// after a read that drained it; how many datagrams were read. Each look counts the drops since
// the one before.
size_t ReadUntilEmpty(DatagramSession& s) {
  size_t got = 0;
  for (;;) {
    auto lock = s.LockRead();
    if (s.LookAtBuffer() == 0) return got;
    got += s.Read(kNever).size();
  }
}

// A burst into a small receive buffer, then the socket goes quiet: what the kernel dropped is
// counted at the first look after the drops, without a later datagram to carry the count, and
// with what was read it makes up every datagram sent, exactly. What may come while the socket is
// quiet: nothing, a later datagram (the drops are not counted again), the socket opened again
// (its count starts at 0, below that of the socket before, whose number it may take), a second
// burst, or the stop, whose closing counts what nobody read and the drops no look has counted.
TEST_F(SessionTest, DropsAtAFullBufferAreCountedOnceWithoutADatagramToCarryThem) {
  enum class Then { kNothing, kADatagram, kOpenedAgain, kABurst, kTheStop };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {
      {"quiet", Then::kNothing},
      {"a datagram comes", Then::kADatagram},
      {"opened again", Then::kOpenedAgain},
      {"a second burst", Then::kABurst},
      {"the stop", Then::kTheStop},
  };
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  for (const Case& c : cases) {
    for (const int burst : {1, 100, 1000}) {
      SCOPED_TRACE(std::string(c.name) + ", a burst of " + std::to_string(burst));
      auto o = Udp();
      o.ReadBytes = 4096;  // a few of the datagrams below
      UdpSession s(o);
      ASSERT_TRUE(s.Open());
      UdpApp app;
      const auto send = [&](int n) {
        for (int i = 0; i < n; i++) app.SendTo(s.Port(), std::string(1000, 'x'));
      };
      int64_t sent = burst;
      const int64_t before = meter.DatagramDropped();
      send(burst);
      int64_t got = static_cast<int64_t>(ReadUntilEmpty(s));
      const int64_t dropped = meter.DatagramDropped() - before;
      EXPECT_EQ(got + dropped, sent);
      if (burst >= 100) {
        EXPECT_GT(dropped, 0);
      }
      int64_t left = 0;
      switch (c.then) {
        case Then::kNothing:
          break;
        case Then::kADatagram:
          send(1);
          sent++;
          got += static_cast<int64_t>(ReadUntilEmpty(s));
          break;
        case Then::kOpenedAgain:
          s.Close();
          ASSERT_TRUE(s.Open());
          [[fallthrough]];
        case Then::kABurst:
          send(burst);
          sent += burst;
          got += static_cast<int64_t>(ReadUntilEmpty(s));
          break;
        case Then::kTheStop:
          send(burst);
          sent += burst;
          s.Seal();
          left = s.CloseCounting();
          break;
      }
      EXPECT_EQ(got + left + meter.DatagramDropped() - before, sent);
    }
  }
}

// An application's socket connected to the session's address; sends report their errno.
class ConnectedApp {
 public:
  explicit ConnectedApp(const DatagramSession& s, bool unix) {
    sockaddr_storage to{};
    socklen_t len = 0;
    if (unix) {
      auto& a = reinterpret_cast<sockaddr_un&>(to);
      a.sun_family = AF_UNIX;
      const std::string path = s.LocalAddress();
      std::memcpy(a.sun_path, path.data(), path.size());
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(to);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<const UdpSession&>(s).Port());
      len = sizeof a;
    }
    fd_ = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), len) == 0;
  }
  ~ConnectedApp() { ::close(fd_); }
  bool Ok() const { return ok_; }
  // 0 when the datagram went, else the errno.
  int Send(const std::string& text) const {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 ? errno : 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// At the stop the socket takes nothing new while what it holds is still read, and its senders
// see their sends refused: on UDP a send after the first the closed port refused, on the unix
// socket at once. What nobody read by its closing is counted. It is never opened again.
TEST_F(SessionTest, ASealedSocketRefusesNewDatagramsAndKeepsWhatItHolds) {
  struct Case {
    const char* name;
    bool unix;
    bool read;     // read to the end before the closing
    bool blocked;  // a reader waits on the empty socket when the seal comes
  } cases[] = {
      {"UDP, read to the end", false, true, false}, {"UDP, left unread", false, false, false},
      {"UDP, a reader waiting", false, true, true}, {"unix, read to the end", true, true, false},
      {"unix, left unread", true, false, false},    {"unix, a reader waiting", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::unique_ptr<DatagramSession> s;
    if (c.unix) {
      s = std::make_unique<UnixSession>(Unix(home, "k.sock"));
    } else {
      s = std::make_unique<UdpSession>(Udp());
    }
    s->Start();
    ASSERT_TRUE(s->WaitOpenFor(5s));
    ConnectedApp app(*s, c.unix);
    ASSERT_TRUE(app.Ok());
    std::future<size_t> waiting;
    if (c.blocked) {
      waiting = std::async(std::launch::async, [&] {
        auto lock = s->LockRead();
        return s->Read(kNever).size();
      });
      ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    }
    const std::vector<std::string> held =
        c.blocked ? std::vector<std::string>{} : std::vector<std::string>{"a", "b", "c"};
    for (const std::string& d : held) ASSERT_EQ(app.Send(d), 0);

    s->Seal();
    EXPECT_TRUE(s->Sealed());
    if (c.blocked) {
      ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the seal woke it";
      EXPECT_EQ(waiting.get(), 0u);
    }
    // Refused from now on; a UDP send reports the refusal of an earlier one.
    int refusal = 0;
    ASSERT_TRUE(korvex::test::support::Eventually([&] { return (refusal = app.Send("x")) != 0; }));
    EXPECT_EQ(refusal, c.unix ? EPIPE : ECONNREFUSED);
    if (c.unix) {
      EXPECT_FALSE(fs::exists(home.Path() / "k.sock")) << "no new sender finds it";
    }

    std::vector<std::string> got;
    if (c.read) {
      auto lock = s->LockRead();
      while (!s->Drained()) {
        for (const Received& r : s->Read(kNever)) got.push_back(Text(r.Bytes));
      }
    }
    EXPECT_EQ(got, c.read ? held : std::vector<std::string>{});
    EXPECT_EQ(s->CloseCounting(), c.read ? 0 : static_cast<int64_t>(held.size()));
    EXPECT_FALSE(s->IsOpen());
    EXPECT_FALSE(s->Open());
    EXPECT_FALSE(s->WaitOpenFor(0ms));
  }
}

// A seal is not held off by readers that take the read lock back as soon as they let it go, as
// a steady stream keeps the intake's readers doing (each holds it up to 5 ms while datagrams
// gather): the socket refuses new datagrams at once, not once the readers happen to leave the
// lock free. Counted in the readers' holds while the seal waits: those under way or already
// waiting when it began, a few; held off, hundreds.
TEST_F(SessionTest, ReadersTakingTheLockBackDoNotHoldOffASeal) {
  UdpSession s(Udp());
  s.Start();
  ASSERT_TRUE(s.WaitOpenFor(5s));
  std::atomic<bool> done{false};
  std::atomic<bool> asked{false};
  std::atomic<int> holds{0};  // taken while the seal was asked and not yet made
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto lock = s.LockRead();
        if (asked.load() && !s.Sealed()) holds++;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::this_thread::sleep_for(20ms);  // the readers well under way
  asked.store(true);
  s.Seal();
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_TRUE(s.Sealed());
  EXPECT_LE(holds.load(), 6);
  s.Stop();
}

TEST(RequestTextTest, DecimalsJoinedAsTheApplicationsReadThem) {
  const int64_t args[] = {12, 345};
  const int64_t negative[] = {-1};
  EXPECT_EQ(RequestText(26, 7, args), "26,7,12 345 ");
  EXPECT_EQ(RequestText(40, 0, {}), "40,0,");
  EXPECT_EQ(RequestText(-3, INT64_MIN, negative), "-3,-9223372036854775808,-1 ");
}

TEST_F(SessionTest, UdpBindsLoopbackReadsBatchesAndAnswersEverySenderByAddressAndPort) {
  UdpSession s(Udp());
  {
    korvex::test::support::LogCapture log;
    ASSERT_TRUE(s.Open());
    // The lines name the address the applications must send to, not a name it may not have.
    const std::string text = log.Text();
    EXPECT_NE(text.find("[KX632] Net UDP: Try to.... 127.0.0.1:0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[KX635] Net UDP: Listener 127.0.0.1:" + std::to_string(s.Port()) +
                        ",ReadBuffer="),
              std::string::npos)
        << text;
  }
  const uint16_t port = s.Port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(s.LocalAddress(), "127.0.0.1:" + std::to_string(port));

  // Two applications on one port number but different addresses are two applications.
  UdpApp a(INADDR_LOOPBACK);
  ASSERT_TRUE(a.Ok());
  UdpApp b(INADDR_LOOPBACK + 1, a.Port());
  ASSERT_TRUE(b.Ok());
  a.SendTo(port, "one");
  b.SendTo(port, "two");
  a.SendTo(port, "");  // an empty datagram is a datagram
  a.SendTo(port, "three");
  EXPECT_EQ(ReadAll(s, 4), (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_EQ(s.Clients().Size(), 2u);

  s.SendAll(RequestText(40, 9, {}));
  EXPECT_EQ(a.Recv(), "40,9,");
  EXPECT_EQ(b.Recv(), "40,9,");
}

TEST_F(SessionTest, UdpPortInUseIsReportedAndNothingIsBound) {
  UdpSession first(Udp());
  ASSERT_TRUE(first.Open());
  std::string reported;
  UdpSession::Options o = Udp(first.Port());
  o.PortInUse = [&](const std::string& e) { reported = e; };
  UdpSession second(o);
  EXPECT_FALSE(second.Open());
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(reported, std::strerror(EADDRINUSE));
}

TEST_F(SessionTest, CloseEndsABlockedReadAndTheSupervisorOpensTheSocketAgain) {
  UdpSession s(Udp());
  s.Start();
  ASSERT_TRUE(s.WaitOpenFor(5s));
  auto read = std::async(std::launch::async, [&] {
    auto lock = s.LockRead();
    return s.Read(kNever).size();
  });
  ASSERT_EQ(read.wait_for(50ms), std::future_status::timeout);  // blocked on the socket
  s.Close();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get(), 0u);
  EXPECT_TRUE(s.WaitOpenFor(5s));
  s.Stop();
  EXPECT_FALSE(s.IsOpen());
}

TEST(ClientRegistryTest, BoundedTheOldestAddressGoesFirst) {
  ClientRegistry r(2);
  sockaddr_in a[3]{};
  for (int i = 0; i < 3; i++) {
    a[i].sin_family = AF_INET;
    a[i].sin_port = htons(static_cast<uint16_t>(1000 + i));
  }
  const auto add = [&](int i) { return r.Add(reinterpret_cast<sockaddr*>(&a[i]), sizeof a[i]); };
  EXPECT_TRUE(add(0));
  EXPECT_FALSE(add(0));
  EXPECT_TRUE(add(1));
  EXPECT_TRUE(add(2));
  const auto all = r.Snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::memcmp(all[0].data(), &a[1], sizeof a[1]), 0);
  EXPECT_EQ(std::memcmp(all[1].data(), &a[2], sizeof a[2]), 0);
  EXPECT_TRUE(add(0));  // gone, so new again
}

// A unix datagram socket of an application, bound to its own path so it can be answered.
class UnixApp {
 public:
  explicit UnixApp(const fs::path& self) : path_(self) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, self.c_str(), sizeof a.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UnixApp() { ::close(fd_); }
  bool Ok() const { return ok_; }
  void SendTo(const std::string& path, const std::string& s) const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(s.size()));
  }
  std::string Recv() const {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(SessionTest, UnixReplacesItsOwnStaleSocketWithMode0660AndAnswersSenders) {
  TempDir home;
  {
    // A socket file an earlier run left behind.
    UnixSession old(Unix(home, "k.sock"));
    ASSERT_TRUE(old.Open());
  }
  ASSERT_TRUE(fs::exists(home.Path() / "k.sock"));
  UnixSession s(Unix(home, "k.sock"));
  ASSERT_TRUE(s.Open());
  struct stat st {};
  ASSERT_EQ(::lstat((home.Path() / "k.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  UnixApp app(home.Path() / "app.sock");
  ASSERT_TRUE(app.Ok());
  app.SendTo(s.LocalAddress(), "hello");
  app.SendTo(s.LocalAddress(), "");
  EXPECT_EQ(ReadAll(s, 2), (std::vector<std::string>{"hello", ""}));
  EXPECT_EQ(s.Clients().Size(), 1u);
  const int64_t args[] = {3};
  s.SendAll(RequestText(0, 5, args));
  EXPECT_EQ(app.Recv(), "0,5,3 ");
}

// A group besides the user's own that the user may give a file to: one it belongs to, or any
// for root.
std::optional<gid_t> AnotherGroup() {
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<size_t>(
      std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  for (gid_t g : groups) {
    if (g != ::getegid()) return g;
  }
  if (::geteuid() == 0) return 65534;
  return std::nullopt;
}

// The applications share a group with the agent (shm_group): the socket is theirs to send to.
TEST_F(SessionTest, UnixSocketIsOfTheGroupTheApplicationsShareWithMode0660) {
  TempDir home;
  struct Case {
    std::string group;
    gid_t gid;
  };
  std::vector<Case> cases = {
      {"", ::getegid()}, {"no-such-group-of-korvex", ::getegid()},  // logged; the agent's is kept
  };
  const std::optional<gid_t> other = AnotherGroup();
  if (other) {
    cases.push_back({std::to_string(*other), *other});
    if (const struct group* g = ::getgrgid(*other)) cases.push_back({g->gr_name, *other});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    UnixSession::Options o = Unix(home, "k.sock");
    o.Group = c.group;
    UnixSession s(o);
    ASSERT_TRUE(s.Open());
    struct stat st {};
    ASSERT_EQ(::lstat(s.LocalAddress().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
  }
  if (!other) GTEST_SKIP() << "no group but the user's own to give the socket to";
}

TEST_F(SessionTest, UnixMakesItsSocketAgainOnceItsFileIsRemoved) {
  TempDir home;
  UnixSession::Options o = Unix(home, "k.sock");
  o.Check = 20ms;
  UnixSession s(o);
  s.Start();
  ASSERT_TRUE(s.WaitOpenFor(5s));
  const fs::path path = home.Path() / "k.sock";
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // Until it is made again, nothing an application sends reaches the agent.
  struct stat st {};
  ASSERT_TRUE(korvex::test::support::Eventually([&] { return ::lstat(path.c_str(), &st) == 0; }));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  UnixApp app(home.Path() / "app.sock");
  ASSERT_TRUE(app.Ok());
  app.SendTo(s.LocalAddress(), "heard");
  EXPECT_EQ(ReadAll(s, 1), (std::vector<std::string>{"heard"}));
}

TEST_F(SessionTest, UnixRefusesNamesOutsideTheHomeAndFilesItDoesNotOwnAsASocket) {
  TempDir home;
  home.Write("plain", "keep me");
  struct Case {
    std::string name;
  } cases[] = {{"../k.sock"}, {"sub/k.sock"}, {".."}, {""}, {"plain"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnixSession s(Unix(home, c.name));
    EXPECT_FALSE(s.Open());
  }
  EXPECT_EQ(home.Read("plain"), "keep me");
  EXPECT_FALSE(fs::exists(home.Path().parent_path() / "k.sock"));
}

}  // namespace
}  // namespace korvex::extension
