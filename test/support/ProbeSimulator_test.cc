/*
 * Checks simulated transactions from the receiving end, using real sockets where sending is
 * tested. A Receiver has to be bound before the simulator connects to it; it then hands back one
 * datagram per call. Decode turns datagrams, received or taken straight from Transaction, into one
 * short string per pack, such as "4@9" for type 4 of transaction 9, so a single vector comparison
 * covers the kinds, ids and order of the packs. The forwarder's messages need no socket and are
 * compared with bytes written out in hex.
 */
#include "test/support/ProbeSimulator.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "baselib/lang/pack/udp/FrameWalk.h"
#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "test/support/Hex.h"
#include "test/support/TempDir.h"
#include "test/support/Wait.h"

namespace korvex::test::support {
namespace {

namespace udp = korvex::baselib::lang::pack::udp;

// A datagram socket on loopback that gives up on a read after 5 s.
class Receiver {
 public:
  // UDP on 127.0.0.1 with a port of the kernel's choice.
  Receiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The address was bound with port 0, so the number the kernel picked must be read back before
    // Port() can give it to a sender.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    Timeout();
  }
  // Binding creates the socket file, so nothing may exist at `path` yet. port_ stays 0 for such a
  // receiver.
  explicit Receiver(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Timeout();
  }
  ~Receiver() { ::close(fd_); }

  uint16_t Port() const { return port_; }
  // One datagram, or none after the time-out.
  std::vector<uint8_t> Receive() {
    // Larger than the biggest UDP payload, so recv never cuts a UDP datagram short.
    std::vector<uint8_t> buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // A time-out or error gives -1 and becomes an empty vector, which callers take as "nothing
    // came".
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }

 private:
  // Without the limit, a single lost datagram would leave Receive() blocked for good instead of
  // failing the test.
  void Timeout() {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int fd_;
  uint16_t port_ = 0;
};

// The types and transaction ids of the packs of the datagrams, decoded through the factory.
std::vector<std::string> Decode(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<std::string> out;
  for (const auto& d : datagrams) {
    udp::FrameWalk walk(d);
    udp::Frame f;
    while (walk.Next(f)) {
      std::unique_ptr<udp::UdpPack> p = udp::ToPack(f.Type, f.Version, f.Body);
      EXPECT_NE(p, nullptr);
      // The failure is already recorded above; skipping the pack lets the rest be decoded without
      // touching a null pointer.
      if (p == nullptr) continue;
      std::string s = std::to_string(p->GetPackType()) + "@" + std::to_string(f.Txid());
      // Checked here rather than in one test, so that every transaction decoded in these tests
      // shows its SQL packs free of this text.
      if (auto* sql = dynamic_cast<udp::UdpTxSqlPack*>(p.get())) {
        EXPECT_EQ(sql->Dbc.find("secret"), std::string::npos);
      }
      // Only a separate end pack adds its status, as in "255@9 200"; the combined start-end pack
      // is expected as plain "254@9".
      if (auto* end = dynamic_cast<udp::UdpTxEndPack*>(p.get()))
        s += " " + std::to_string(end->Status);
      out.push_back(s);
      // Ownership goes to ClosePack, so whatever is wanted from the pack must be in the string by
      // now.
      udp::ClosePack(std::move(p));
    }
    EXPECT_FALSE(walk.Damaged());
  }
  return out;
}

TEST(ProbeSimulatorTest, TransactionsSpreadOverDatagrams) {
  using Mode = ProbeSimulator::Mode;
  // With five steps the four step kinds come in turn and the first comes round again: 4, 7, 12,
  // 11, 4. Split, that makes 1 start + 5 steps + 1 end = 7 datagrams. The start-end mode has no
  // pack 1 and puts its single closing pack after the steps.
  struct Case {
    Mode mode;
    size_t datagrams;
    std::vector<std::string> packs;
  } cases[] = {
      {Mode::kOneDatagram, 1, {"1@9", "4@9", "7@9", "12@9", "11@9", "4@9", "255@9 200"}},
      {Mode::kSplit, 7, {"1@9", "4@9", "7@9", "12@9", "11@9", "4@9", "255@9 200"}},
      {Mode::kStartEnd, 1, {"4@9", "7@9", "12@9", "11@9", "4@9", "254@9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    ProbeSimulator sim({50100, 5, c.mode});
    const auto datagrams = sim.Transaction(9);
    EXPECT_EQ(datagrams.size(), c.datagrams);
    EXPECT_EQ(Decode(datagrams), c.packs);
  }
  // Older probes: the same transaction in the layouts of every band.
  for (int32_t ver : {10110, 20104, 30103, 45000}) {
    ProbeSimulator sim({ver, 2, Mode::kOneDatagram});
    // Four packs: the start, two steps and the end. Only the count is compared, so this shows that
    // each version's layout can be read back, not what its fields hold.
    EXPECT_EQ(Decode(sim.Transaction(3)).size(), 4u) << ver;
  }
}

TEST(ProbeSimulatorTest, SendsOverUdpAndUnixSockets) {
  Receiver udp_receiver;
  ProbeSimulator sim({50100, 2, ProbeSimulator::Mode::kSplit});
  ASSERT_TRUE(sim.ConnectUdp(udp_receiver.Port()));
  // Two transactions of start, two steps and end, each pack in its own datagram: 2 * 4 = 8. Rate 0
  // sends without pacing, and the ids run from 40.
  EXPECT_EQ(sim.Run(2, 0, 40), 8);
  std::vector<std::vector<uint8_t>> got;
  for (int i = 0; i < 8; i++) got.push_back(udp_receiver.Receive());
  EXPECT_EQ(Decode(got), (std::vector<std::string>{"1@40", "4@40", "7@40", "255@40 200", "1@41",
                                                   "4@41", "7@41", "255@41 200"}));

  TempDir dir;
  const std::string path = (dir.Path() / "korvex.sock").string();
  Receiver unix_receiver(path);
  ProbeSimulator usim({50100, 1, ProbeSimulator::Mode::kOneDatagram});
  ASSERT_TRUE(usim.ConnectUnix(path));
  // Run counts datagrams, and here each transaction is one, so three transactions give 3 although
  // nine packs arrive.
  EXPECT_EQ(usim.Run(3, 1000, 7), 3);  // paced: 3 ms
  got.clear();
  for (int i = 0; i < 3; i++) got.push_back(unix_receiver.Receive());
  EXPECT_EQ(Decode(got), (std::vector<std::string>{"1@7", "4@7", "255@7 200", "1@8", "4@8",
                                                   "255@8 200", "1@9", "4@9", "255@9 200"}));

  std::string err;
  ProbeSimulator nowhere;
  // No socket was ever bound at this path, so the connect itself has to fail and give a reason.
  EXPECT_FALSE(nowhere.ConnectUnix((dir.Path() / "missing.sock").string(), &err));
  EXPECT_FALSE(err.empty());
}

// What a port took and what it refused once closed: every datagram sent after the close is
// reported by its transaction, also those whose send reported success.
TEST(ProbeSimulatorTest, DatagramsAClosedPortRefusedAreReportedByTheirTransactions) {
  auto receiver = std::make_unique<Receiver>();
  ProbeSimulator sim({50100, 1, ProbeSimulator::Mode::kOneDatagram});
  ASSERT_TRUE(sim.ConnectUdp(receiver->Port()));
  ASSERT_EQ(sim.Run(3, 0, 1), 3);
  // Taking all three before the close proves they were delivered, so ids 1 to 3 must not turn up
  // among the refused ones.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(receiver->Receive().empty());
  // Destroying the receiver closes its socket; from here on nothing listens on the port the
  // simulator is still connected to.
  receiver.reset();
  std::string err;
  const int64_t sent = sim.Run(100, 0, 4, &err);
  ASSERT_GE(sent, 1);  // the closed port's refusal fails a send after the first it refused
  ASSERT_LT(sent, 100);
  EXPECT_EQ(err, "Connection refused");
  // One datagram per transaction makes `sent` a count of ids too. The send that failed is not
  // counted: if sent is 2, ids 4 and 5 are expected and 6, whose send returned the error, is not.
  std::set<int64_t> want;
  for (int64_t id = 4; id < 4 + sent; id++) want.insert(id);
  EXPECT_TRUE(Eventually([&] { return sim.Refused() == want; }))
      << sim.Refused().size() << " of " << sent;
}

// The forwarder's request and answer against their layouts written out by hand; a session through
// the agent's forwarder is run end to end by the agent binary's tests.
TEST(ProbeSimulatorTest, ForwarderRequestAndAnswerBytes) {
  // Source, flag 0x90, block length 19; blobs "127.0.0.1:6700" and "1-2".
  EXPECT_EQ(ToHex(ProbeSimulator::ForwarderRequest("127.0.0.1:6700", "1-2")),
            ToHex(Hex("01 90 00000013 0E 3132372E302E302E313A36373030 03 312D32")));

  const std::string key = "000102030405060708090A0B0C0D0E0F";
  const std::string pcode = " 0000000000001267 ";  // 4711
  // The block length counts the project code (8), the key's length (4) and the key (16): 28, or
  // 0x1C. The local IP adds a length byte and nine characters, making 38, or 0x26. The failing
  // rows each break one rule: 0x1D claims 29 bytes where 28 follow, or covers a stray byte after
  // the key, and 0x1B matches a block whose key has 15 bytes while its own length still says 16.
  struct Case {
    const char* name;
    std::string answer;
    bool parses;
    std::string local_ip;
  } cases[] = {
      {"kind 0x91", "28 91 0000001C" + pcode + "00000010" + key, true, ""},
      {"kind 0x92 with the local IP",
       "28 92 00000026" + pcode + "09 3132372E302E302E31 00000010" + key, true, "127.0.0.1"},
      {"another source", "03 91 0000001C" + pcode + "00000010" + key, false, ""},
      {"another kind", "28 90 0000001C" + pcode + "00000010" + key, false, ""},
      {"block longer than the bytes", "28 91 0000001D" + pcode + "00000010" + key, false, ""},
      {"bytes after the key", "28 91 0000001D" + pcode + "00000010" + key + "00", false, ""},
      {"key cut short", "28 91 0000001B" + pcode + "00000010" + key.substr(2), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Hex(c.answer);
    if (!c.parses) {
      EXPECT_ANY_THROW(ProbeSimulator::ParseForwarderAnswer(bytes));
      continue;
    }
    const ProbeSimulator::ForwarderAnswer a = ProbeSimulator::ParseForwarderAnswer(bytes);
    EXPECT_EQ(a.pcode, 4711);
    EXPECT_EQ(a.local_ip, c.local_ip);
    EXPECT_EQ(ToHex(a.key), ToHex(Hex(key)));
  }
}

}  // namespace
}  // namespace korvex::test::support
