// The bytes the agent writes, read by a bare loopback listener and held against frames written
// out by hand from the layout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "agent/data/data.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "net/TcpSession.h"
#include "test/integration/session/SessionFixture.h"
#include "test/support/Hex.h"
#include "test/support/Loopback.h"

namespace korvex::test::integration {
namespace {

namespace pack = korvex::baselib::lang::pack;
using support::Hex;
using support::ToHex;

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class FramesTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    ASSERT_TRUE(listener_.Ok());
    port_ = listener_.Port();
  }
  void TearDown() override {
    SessionFixture::TearDown();
    if (peer_ >= 0) ::close(peer_);
  }

  bool Accept() {
    peer_ = listener_.Accept();
    return peer_ >= 0;
  }
  // n bytes from the agent, within 10 s.
  std::vector<uint8_t> ReadN(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      ssize_t r = ::read(peer_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // One whole frame: the 22 header bytes and the payload they declare.
  std::vector<uint8_t> ReadFrame() {
    auto h = ReadN(22);
    if (h.size() != 22) return h;
    const uint32_t n =
        (uint32_t{h[18]} << 24) | (uint32_t{h[19]} << 16) | (uint32_t{h[20]} << 8) | h[21];
    return Cat({h, ReadN(n)});
  }
  void Write(const std::vector<uint8_t>& b) {
    ASSERT_EQ(::send(peer_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }

  support::LoopbackListener listener_;
  int peer_ = -1;
  uint16_t port_ = 0;
};

// Project code 5 and 16 key bytes 0x11: decimal 01 05, blob 10 and the key, zero-filled to 24
// bytes; each 8 bytes one decimal part.
constexpr const char* kAccessKey = "73482634408300817-1229782938247303441-1229782864946528256";

TEST_F(FramesTest, KeyResetRequestTimeSyncAndPackFrameAtLevel0) {
  Configure(kAccessKey, "127.0.0.1", port_, 0, "encrypt_level=1\ntime_sync_interval_ms=600000\n");
  net::GetTcpSession();  // starts the keeper
  ASSERT_TRUE(Accept());
  const auto oid = OidBytes("shop-1");

  // Flag FD, key word 0, payload "hello", "shop-1", 127.0.0.1, not encrypted at level 0.
  EXPECT_EQ(ToHex(ReadFrame()),
            ToHex(Cat({Hex("01 FD 00 00 00 00 00 00 00 05"), oid,
                       Hex("00 00 00 00 00 00 00 11 05 68 65 6C 6C 6F 06 73 68 6F 70 2D 31 "
                           "7F 00 00 01")})));

  // Reply: transfer key 0A0B0C0D, empty secure key, hide key 0, public address 0.
  Write(Cat({Hex("03 00 00 00 00 00 00 00 00 05"), oid,
             Hex("00 00 00 00 00 00 00 0D 0A 0B 0C 0D 00 00 00 00 00 00 00 00 00")}));
  ASSERT_TRUE(Eventually([] { return net::GetTcpSession().isOpen(); }));

  const int64_t before = baselib::util::dateutil::SystemNow();
  agent::data::SendFlush(std::make_shared<TestPack>(), true);
  // The first cycle sends the time sync first: flag FE, the agent clock as 8 bytes.
  auto sync = ReadFrame();
  ASSERT_EQ(sync.size(), 30u);
  EXPECT_EQ(
      ToHex(std::vector<uint8_t>(sync.begin(), sync.begin() + 22)),
      ToHex(Cat({Hex("01 FE 00 00 00 00 00 00 00 05"), oid, Hex("0A 0B 0C 0D 00 00 00 08")})));
  int64_t stamp = 0;
  for (size_t i = 22; i < 30; i++) stamp = (stamp << 8) | sync[i];
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, baselib::util::dateutil::SystemNow());

  // encrypt_level 1: flag 0, the pack as written: type 7E01, pcode 01 05, oid, time 1, body AB.
  EXPECT_EQ(ToHex(ReadFrame()), ToHex(Cat({Hex("01 00 00 00 00 00 00 00 00 05"), oid,
                                           Hex("0A 0B 0C 0D 00 00 00 11 7E 01 01 05"), oid,
                                           Hex("00 00 00 00 00 00 00 01 AB")})));
}

TEST_F(FramesTest, KeyResetRequestAt256CarriesTheStepInItsKeyWord) {
  Configure(kAccessKey, "127.0.0.1", port_, 256);
  net::GetTcpSession();
  ASSERT_TRUE(Accept());
  auto frame = ReadFrame();
  ASSERT_GE(frame.size(), 22u);
  // Flag FD, key word 01 20 00 00; the payload is enciphered in whole 32-byte steps.
  EXPECT_EQ(ToHex(std::vector<uint8_t>(frame.begin(), frame.begin() + 2)), ToHex(Hex("01 FD")));
  EXPECT_EQ(ToHex(std::vector<uint8_t>(frame.begin() + 14, frame.begin() + 22)),
            ToHex(Hex("01 20 00 00 00 00 00 20")));
}

// Whatever the collector answers, the agent neither crashes nor holds the connection open.
TEST_F(FramesTest, MalformedKeyResetRepliesCloseTheAttempt) {
  Configure(kAccessKey, "127.0.0.1", port_, 0);
  const auto oid = OidBytes("shop-1");
  const std::vector<std::vector<uint8_t>> replies = {
      Hex("03 00 00"),  // cut short
      Cat({Hex("03 00 00 00 00 00 00 00 00 05"), oid, Hex("00 00 00 00 00 00 04 01")}),  // 1025
      Cat({Hex("03 00 00 00 00 00 00 00 00 05"), oid, Hex("00 00 00 00 FF FF FF FF")}),  // -1
      Cat({Hex("03 00 00 00 00 00 00 00 00 05"), oid, Hex("00 00 00 00 00 00 00 00")}),  // empty
      Cat({Hex("03 00 00 00 00 00 00 00 00 06"), oid,  // another project
           Hex("00 00 00 00 00 00 00 0D 0A 0B 0C 0D 00 00 00 00 00 00 00 00 00")}),
  };
  net::GetTcpSession();
  for (size_t i = 0; i < replies.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Accept());
    ASSERT_GE(ReadFrame().size(), 22u);
    Write(replies[i]);
    if (i == 0) ::shutdown(peer_, SHUT_WR);  // the rest never comes
    // The agent closes its side: the next read sees the end of the stream.
    uint8_t b;
    pollfd p{peer_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(::read(peer_, &b, 1), 0);
    EXPECT_FALSE(net::GetTcpSession().isOpen());
    ::close(peer_);
    peer_ = -1;
  }
}

// After the handshake: frames with garbage payloads, any flag, a short time sync and a
// negative length; the agent drops or refuses each, and a sound frame still arrives.
TEST_F(FramesTest, GarbageFromTheCollectorIsDropped) {
  Configure(kAccessKey, "127.0.0.1", port_, 0);
  net::InitReceiver();
  net::GetTcpSession();
  const auto oid = OidBytes("shop-1");
  const auto head = [&](uint8_t flag) {
    return Cat({Hex("03"), std::vector<uint8_t>{flag}, Hex("00 00 00 00 00 00 00 05"), oid,
                Hex("0A 0B 0C 0D")});
  };
  const auto handshake = [&] {
    ASSERT_TRUE(Accept());
    ASSERT_GE(ReadFrame().size(), 22u);
    Write(Cat({head(0), Hex("00 00 00 0D 0A 0B 0C 0D 00 00 00 00 00 00 00 00 00")}));
    ASSERT_TRUE(Eventually([] { return net::GetTcpSession().isOpen(); }));
  };
  handshake();
  for (uint8_t flag : {0, 1, 2, 3, 7, 254, 255}) {
    Write(Cat({head(flag), Hex("00 00 00 05 FF EE DD CC BB")}));
  }
  Write(Cat({head(254), Hex("00 00 00 03 01 02 03")}));
  pack::ParamPack cmd;
  cmd.PutString("cmd", "sound");
  cmd.SetPCODE(5);
  const auto body = pack::ToBytesPack(cmd);
  Write(Cat(
      {head(2), Hex("00 00 00"), std::vector<uint8_t>{static_cast<uint8_t>(body.size())}, body}));
  std::shared_ptr<pack::Pack> got;
  ASSERT_TRUE(Eventually([&] { return (got = net::GetRecvBuffer()->GetNoWait()) != nullptr; }));
  EXPECT_EQ(dynamic_cast<pack::ParamPack&>(*got).GetString("cmd"), "sound");
  EXPECT_TRUE(net::GetTcpSession().isOpen());

  // A negative length closes the session; the agent comes back on a new connection.
  Write(Cat({head(2), Hex("FF FF FF FB")}));
  ::close(peer_);
  peer_ = -1;
  handshake();
}

}  // namespace
}  // namespace korvex::test::integration
