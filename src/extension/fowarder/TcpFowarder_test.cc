#include "extension/fowarder/TcpFowarder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "baselib/io/DataOutputX.h"
#include "test/support/ConfigFixture.h"
#include "test/support/Hex.h"
#include "test/support/RecordingLogger.h"
#include "test/support/StandInCollector.h"
#include "test/support/Wait.h"

namespace korvex::extension::fowarder {
namespace {

using korvex::test::support::Eventually;
using korvex::test::support::Hex;
using korvex::test::support::StandInCollector;
using korvex::test::support::StandInOptions;
using korvex::test::support::ToHex;
using namespace std::chrono_literals;

// Sixteen bytes, which the expected lengths build on: project code 8 + key length 4 + key 16 = 28,
// or 0x1C.
const std::vector<uint8_t> kKey = Hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");

// Skips "." and ".." by their leading dot. On /proc/self/fd the descriptor of the open directory
// is itself listed, in every count alike, so a before and after comparison stays even.
int CountEntries(const char* dir) {
  int n = 0;
  DIR* d = ::opendir(dir);
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The block is built by itself first because its byte length has to precede it in the request.
std::vector<uint8_t> RequestBytes(uint8_t flag, const std::string& address,
                                  const std::string& key) {
  baselib::io::DataOutputX block;
  block.WriteText(address).WriteText(key);
  baselib::io::DataOutputX out;
  out.WriteByte(1).WriteByte(flag).WriteIntBytes(block.ToByteArray());
  return out.ToByteArray();
}

// One client of the forwarder on loopback.
class Client {
 public:
  // The kernel completes the connect from the listener's backlog, so success here does not show
  // that the forwarder has accepted the client yet. A constructor cannot use ASSERT, hence EXPECT.
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() { Close(); }
  // Resetting fd_ lets the destructor run after an explicit Close without closing a descriptor
  // number that may have been reused meanwhile.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // send may take only part of the buffer, so the loop goes on from the offset reached.
  // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
  // that would end the test process.
  bool Write(std::span<const uint8_t> b) {
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Up to n bytes, stopping at end of stream or after the timeout.
  std::vector<uint8_t> Read(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::vector<uint8_t> out;
    // One deadline for the whole read: each poll waits only for what is left of it, so a slow
    // trickle of bytes cannot stretch the timeout.
    const auto end = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[4096];
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // A timeout leaves eof_ unset, which is how ClosedSilently tells a quiet connection from a
      // closed one.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      // Never takes more than the n bytes asked for, so relayed data right behind an answer stays
      // in the socket for the next Read.
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      // An error counts as closed too: a peer that closes with unread input may reset the
      // connection rather than end it in order.
      if (r <= 0) {
        eof_ = true;
        break;
      }
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // True when the forwarder closed the connection without sending anything.
  bool ClosedSilently(std::chrono::milliseconds timeout = 5s) {
    // Both halves are needed: an empty read alone could also be a timeout.
    return Read(1, timeout).empty() && eof_;
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
};

class TcpFowarderTest : public ::testing::Test {
 protected:
  // A test that wants the collector to send data calls StartCollector again, which must come
  // before StartFowarder because the address is copied there.
  void SetUp() override { StartCollector(0); }
  void TearDown() override {
    // Cancel makes Serve return, join waits for that, and only then may the object go, since the
    // thread calls into it. The checks cover a test that ended before starting the forwarder.
    if (fwd_) fwd_->Cancel();
    if (serve_.joinable()) serve_.join();
    fwd_.reset();
  }

  void StartCollector(size_t send_bytes) {
    StandInOptions o;
    o.raw = true;
    o.raw_send_bytes = send_bytes;
    collector_ = std::make_unique<StandInCollector>(o);
    ASSERT_TRUE(collector_->Start());
  }
  std::string CollectorAddress() const { return "127.0.0.1:" + std::to_string(collector_->Port()); }
  std::string AccessKey() const { return StandInCollector::EncodeAccessKey(77, kKey); }

  void StartFowarder(std::function<void(tcpFowarderConfig&)> tune = nullptr) {
    fwd_ = NewTcpFowarder({WithLogger(log_)});
    const std::string collector = CollectorAddress();
    fwd_->conf.Collectors = [collector] { return std::vector<std::string>{collector}; };
    fwd_->conf.Host = "127.0.0.1";
    // Runs after the defaults, so a test can override them, and before Open, which fixes the bound
    // on client threads from conf.MaxClients.
    if (tune) tune(fwd_->conf);
    // Opened on the test's thread so that conf.Port holds the chosen port before any client asks
    // for it; clients connecting before Serve runs wait in the backlog.
    ASSERT_TRUE(fwd_->Open(0));
    serve_ = std::thread([this] { fwd_->Serve(); });
  }
  int Port() const { return fwd_->conf.Port; }

  // A client whose request was answered; the answer is checked elsewhere.
  std::unique_ptr<Client> Connected() {
    auto c = std::make_unique<Client>(Port());
    EXPECT_TRUE(c->Write(RequestBytes(0x90, CollectorAddress(), AccessKey())));
    // 34 bytes: header 6 (source, kind, block length), project code 8, key length 4, key 16. Flag
    // 0x90 brings no local IP. Reading exactly these leaves the collector's bytes for the test.
    EXPECT_EQ(c->Read(6 + 8 + 4 + kKey.size()).size(), 6 + 8 + 4 + kKey.size());
    return c;
  }

  // Declared first, hence destroyed last: the forwarder is handed a reference to it.
  korvex::test::support::RecordingLogger log_;
  std::unique_ptr<StandInCollector> collector_;
  std::shared_ptr<TcpFowarder> fwd_;
  std::thread serve_;
};

TEST_F(TcpFowarderTest, AnswersTheRequestByItsFlag) {
  StartFowarder();
  // Length 0x26 is 38: project code 8, IP text 10 (one length byte and nine characters), key
  // length 4, key 16. Without the IP it is 28, or 0x1C. Flag 0x07 shows that a value other than
  // 0x93 gets the same short answer as 0x90.
  struct Case {
    uint8_t flag;
    std::string answer;
  };
  // pcode 77, for 0x93 the local IP toward the collector, key length and key.
  const Case cases[] = {
      {0x93,
       "28 92 | 00 00 00 26 | 00 00 00 00 00 00 00 4D | 09 31 32 37 2E 30 2E 30 2E 31 |"
       "00 00 00 10 | 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
      {0x90,
       "28 91 | 00 00 00 1C | 00 00 00 00 00 00 00 4D | 00 00 00 10 |"
       "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
      {0x07,
       "28 91 | 00 00 00 1C | 00 00 00 00 00 00 00 4D | 00 00 00 10 |"
       "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Client client(Port());
    // The blanks around the address check that it is still recognised as the configured collector.
    ASSERT_TRUE(client.Write(RequestBytes(c.flag, " " + CollectorAddress() + " ", AccessKey())));
    const std::vector<uint8_t> want = Hex(c.answer);
    EXPECT_EQ(ToHex(client.Read(want.size())), ToHex(want));
    // Nothing of the forwarder's own follows the answer.
    EXPECT_TRUE(client.Read(1, 50ms).empty());
  }
  // The whole access key must not turn up in any log line, even for requests that succeed.
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find(AccessKey()), std::string::npos) << line;
  }
}

// Finishes the digest and frees the context, so each context may be passed here only once.
std::vector<uint8_t> Sha256(EVP_MD_CTX* ctx) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST_F(TcpFowarderTest, RelaysSixteenMebibytesEachWayUnchanged) {
  constexpr size_t kBytes = 16u << 20;
  StartCollector(kBytes);
  StartFowarder();
  auto client = Connected();

  EVP_MD_CTX* sent = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sent, EVP_sha256(), nullptr);
  // Writing has its own thread because both directions are full at once: sending all 16 MiB before
  // reading could fill the buffers both ways and stall the relay.
  std::thread writer([&] {
    std::vector<uint8_t> chunk(64 * 1024);
    for (size_t off = 0; off < kBytes; off += chunk.size()) {
      StandInCollector::RawStream(99, off, chunk);
      EVP_DigestUpdate(sent, chunk.data(), chunk.size());
      if (!client->Write(chunk)) break;
    }
  });
  EVP_MD_CTX* received = EVP_MD_CTX_new();
  EVP_DigestInit_ex(received, EVP_sha256(), nullptr);
  size_t got = 0;
  while (got < kBytes) {
    // A short part is normal and simply counted; an empty one means end of stream or ten seconds
    // without data, and the size check below then fails.
    const std::vector<uint8_t> part = client->Read(std::min<size_t>(256 * 1024, kBytes - got), 10s);
    if (part.empty()) break;
    EVP_DigestUpdate(received, part.data(), part.size());
    got += part.size();
  }
  // Joined before Close and before the digest is finished, as the writer uses both the descriptor
  // and the `sent` context.
  writer.join();
  client->Close();
  EXPECT_EQ(got, kBytes);

  // The collector's totals and digests are read only once its connection has closed, when they can
  // no longer change.
  ASSERT_TRUE(collector_->WaitForConnections(
      [](const auto& conns) { return conns.size() == 1 && !conns[0].open; }, 10s));
  const auto info = collector_->ConnectionInfos()[0];
  EXPECT_EQ(info.raw_received_bytes, static_cast<int64_t>(kBytes));
  EXPECT_EQ(ToHex(info.raw_received_sha256), ToHex(Sha256(sent)));
  EXPECT_EQ(ToHex(info.raw_sent_sha256), ToHex(Sha256(received)));
}

TEST_F(TcpFowarderTest, ClosingEitherEndClosesTheOther) {
  StartFowarder();
  auto client = Connected();
  // Waits until the collector has accepted, so that the next condition finds an entry at c[0].
  ASSERT_TRUE(collector_->WaitForConnections([](const auto& c) { return c.size() == 1; }, 5s));
  client->Close();
  EXPECT_TRUE(collector_->WaitForConnections([](const auto& c) { return !c[0].open; }, 5s));
  EXPECT_TRUE(Eventually([&] { return fwd_->ActiveClients() == 0; }));

  // The collector's side closing ends the client's connection.
  auto second = Connected();
  ASSERT_TRUE(collector_->WaitForConnections([](const auto& c) { return c.size() == 2; }, 5s));
  collector_->Stop();
  EXPECT_TRUE(second->ClosedSilently());
}

TEST_F(TcpFowarderTest, RefusedRequestsCloseThatClientOnly) {
  // Short, so the silent client's case ends quickly; the bystander has already sent its request
  // and is not held to it.
  StartFowarder([](tcpFowarderConfig& c) { c.RequestTimeoutMillis = 200; });
  auto bystander = Connected();

  baselib::io::DataOutputX truncated;
  truncated.WriteByte(1).WriteByte(0x90).WriteInt(10).WriteByte(200);  // blob of 200 in 10 bytes
  truncated.WriteBytes(std::vector<uint8_t>(9, 'a'));
  // The length 0x0401 is 1025, one above REQUEST_BLOCK_MAX. The body really follows, so the
  // refusal comes from the length and not from missing bytes.
  std::vector<uint8_t> oversized = Hex("01 90 00 00 04 01");
  oversized.resize(oversized.size() + 1025);
  uint16_t closed_port;
  {
    // Started only to obtain a port, then destroyed, which leaves an address where nothing
    // listens.
    StandInCollector closed(StandInOptions{});
    ASSERT_TRUE(closed.Start());
    closed_port = closed.Port();
  }
  const std::string unreachable = "127.0.0.1:" + std::to_string(closed_port);
  // The unreachable address has to be on the list, otherwise it would be refused as no collector
  // before a connect is tried. The forwarder's own address is not on it, yet its cases expect code
  // 02: the check for itself comes first.
  fwd_->conf.Collectors = [&] { return std::vector<std::string>{CollectorAddress(), unreachable}; };

  struct Case {
    std::string name;
    std::vector<uint8_t> request;
    std::string log;
  };
  const Case cases[] = {
      {"negative length", Hex("01 90 FF FF FF FF"), "KX130007"},
      {"length 1025", oversized, "KX130007"},
      {"truncated blob", truncated.ToByteArray(), "KX130007"},
      {"silent client", {}, "KX130007"},
      {"the forwarder itself",
       RequestBytes(0x90, "127.0.0.1:" + std::to_string(Port()), AccessKey()), "KX130007-02"},
      {"the forwarder by name",
       RequestBytes(0x90, "localhost:" + std::to_string(Port()), AccessKey()), "KX130007-02"},
      {"not a collector", RequestBytes(0x93, "127.0.0.1:1", AccessKey()), "KX130007-03"},
      {"unreachable collector", RequestBytes(0x93, unreachable, AccessKey()), "KX130009"},
      {"empty access key", RequestBytes(0x93, CollectorAddress(), ""), "KX130007-01"},
      {"unusable access key", RequestBytes(0x93, CollectorAddress(), "nonsense"), "KX130007-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(Port());
    if (!c.request.empty()) {
      ASSERT_TRUE(client.Write(c.request));
    }
    EXPECT_TRUE(client.ClosedSilently());
    EXPECT_TRUE(log_.Has(c.log));
  }
  // Only the unusable-key cases reached the collector, and the forwarder closed them.
  EXPECT_TRUE(collector_->WaitForConnections(
      [](const auto& conns) {
        // Entry 0 is the bystander, 1 and 2 the two unusable keys. The size is tested first, so
        // the indexes are valid.
        return conns.size() == 3 && !conns[1].open && !conns[2].open && conns[0].open;
      },
      5s));
  EXPECT_TRUE(Eventually([&] { return fwd_->ActiveClients() == 1; }));

  // The relayed client is untouched.
  const std::vector<uint8_t> hello = Hex("68 65 6C 6C 6F");
  ASSERT_TRUE(bystander->Write(hello));
  bystander->Close();
  EXPECT_TRUE(collector_->WaitForConnections(
      [](const auto& conns) { return !conns[0].open && conns[0].raw_received_bytes == 5; }, 5s));
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find(AccessKey()), std::string::npos) << line;
  }
}

TEST_F(TcpFowarderTest, BoundsItsClients) {
  StartFowarder([](tcpFowarderConfig& c) {
    c.MaxClients = 1;
    // Longer than the one second the refused client waits below, so the silent client still holds
    // the only place throughout that wait.
    c.RequestTimeoutMillis = 2000;
  });
  Client silent(Port());
  // The place must be seen as taken before the second client connects, or either of them might get
  // it.
  ASSERT_TRUE(Eventually([&] { return fwd_->ActiveClients() == 1; }));
  Client refused(Port());
  EXPECT_TRUE(refused.ClosedSilently(1s));
  EXPECT_TRUE(log_.Has("KX130006-1"));
}

TEST_F(TcpFowarderTest, FiftyConcurrentClientsLeaveNoThreadOrDescriptor) {
  StartCollector(1000);
  StartFowarder();
  ASSERT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") > 0; }));
  // Baselines are taken with the forwarder listening but without clients, so its own thread and
  // descriptors are not mistaken for leftovers.
  const int threads = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");

  std::vector<std::thread> clients;
  std::atomic<int> relayed{0};
  // Fifty stays below the default MaxClients of 128, so none is turned away.
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&] {
      auto c = Connected();
      if (c->Read(1000).size() == 1000) ++relayed;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(relayed.load(), 50);
  ASSERT_TRUE(collector_->WaitForConnections(
      [](const auto& conns) {
        return conns.size() == 50 &&
               std::none_of(conns.begin(), conns.end(), [](const auto& c) { return c.open; });
      },
      10s));
  EXPECT_TRUE(Eventually([&] { return fwd_->ActiveClients() == 0; }));
  // Threads leave the task list shortly after they return.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= threads; }))
      << CountEntries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
}

class TcpFowarderConfigTest : public korvex::test::support::ConfigFixture {};

TEST_F(TcpFowarderConfigTest, RelaysOnlyToTheConfiguredCollector) {
  StandInCollector collector([] {
    StandInOptions o;
    o.raw = true;
    return o;
  }());
  ASSERT_TRUE(collector.Start());
  const std::string port = std::to_string(collector.Port());
  Load(("korvex.server.host=localhost\nkorvex.server.port=" + port + "\n").c_str());

  TcpFowarder fwd;
  ASSERT_TRUE(fwd.Open(0));
  std::thread serve([&] { fwd.Serve(); });
  const std::string key = StandInCollector::EncodeAccessKey(77, kKey);
  {
    Client ok(fwd.conf.Port);
    ASSERT_TRUE(ok.Write(RequestBytes(0x90, "127.0.0.1:" + port, key)));
    EXPECT_EQ(ok.Read(6 + 8 + 4 + kKey.size()).size(), 6 + 8 + 4 + kKey.size());
  }
  {
    Client other(fwd.conf.Port);
    // Same port but another loopback address: the port alone must not be enough to be let through.
    ASSERT_TRUE(other.Write(RequestBytes(0x90, "127.0.0.2:" + port, key)));
    EXPECT_TRUE(other.ClosedSilently());
  }
  fwd.Cancel();
  serve.join();
  // The forwarder's connect completes in the kernel's backlog; the stand-in's accept may come
  // later. The refused request never connected, so nothing more can turn up.
  EXPECT_TRUE(collector.WaitForConnections([](const auto& conns) { return !conns.empty(); }, 5s));
  EXPECT_EQ(collector.Connections(), 1u);
}

// Whether a TCP connection to ip:port is accepted.
bool Connects(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  // Needs only a bound listener: the kernel accepts into the backlog, so the test below never runs
  // Serve.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Every interface unless net_ipc_host is set; then that address alone.
TEST_F(TcpFowarderConfigTest, ListensOnNetIpcHostWhenItIsSet) {
  struct Case {
    const char* conf;
    bool opens;
    bool on_127_0_0_1;
    bool on_127_0_0_2;
  };
  const Case cases[] = {
      {"", true, true, true},
      {"net_ipc_host=127.0.0.2\n", true, false, true},
      {"net_ipc_host=[no such host]\n", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    Load(c.conf);
    // Made anew for each row, after Load, so that Open works from that row's configuration.
    TcpFowarder fwd;
    std::string err;
    ASSERT_EQ(fwd.Open(0, &err), c.opens) << err;
    EXPECT_EQ(err.empty(), c.opens) << err;
    if (!c.opens) continue;
    EXPECT_EQ(Connects("127.0.0.1", fwd.conf.Port), c.on_127_0_0_1);
    EXPECT_EQ(Connects("127.0.0.2", fwd.conf.Port), c.on_127_0_0_2);
  }
}

}  // namespace
}  // namespace korvex::extension::fowarder
