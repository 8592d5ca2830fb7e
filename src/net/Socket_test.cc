#include "net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "baselib/util/dateutil/dateutil.h"
#include "net/BufWriter.h"
#include "test/support/Hex.h"
#include "test/support/Loopback.h"

namespace korvex::net {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

// A listening socket on 127.0.0.1 and its accepted peer.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.Ok());
    port_ = listener_.Port();
    std::string err;
    sock_ = Socket::Dial("127.0.0.1", port_, 2000, err);
    ASSERT_NE(sock_, nullptr) << err;
    peer_ = listener_.Accept();
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }

  std::vector<uint8_t> PeerRead(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(peer_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  korvex::test::support::LoopbackListener listener_;
  int peer_ = -1;
  uint16_t port_ = 0;
  std::shared_ptr<Socket> sock_;
};

TEST_F(Loopback, AddressesAreLoopbackTexts) {
  EXPECT_EQ(sock_->RemoteAddr(), "127.0.0.1:" + std::to_string(port_));
  EXPECT_TRUE(sock_->LocalAddr().starts_with("127.0.0.1:"));
}

TEST_F(Loopback, ShutdownWakesABlockedReaderAndTheDescriptorStaysUntilTheLastHolder) {
  auto reader = std::async(std::launch::async, [s = sock_] {
    uint8_t b[4];
    std::string err;
    s->Read(b, err);
    return err;
  });
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const int fd = sock_->Fd();
  sock_->Shutdown();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), "EOF");
  // Still ours: a write fails on the shut socket instead of reaching another descriptor.
  std::string err;
  EXPECT_FALSE(sock_->WriteAll(Hex("01"), err));
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
}

TEST_F(Loopback, ReadDeadlinePassed) {
  sock_->SetReadDeadline(baselib::util::dateutil::SystemNow() + 50);
  uint8_t b[1];
  std::string err;
  EXPECT_EQ(sock_->Read(b, err), 0u);
  EXPECT_EQ(err, "i/o timeout");
}

TEST_F(Loopback, WriteToClosedPeerFailsWithoutSignal) {
  ::close(peer_);
  peer_ = -1;
  std::vector<uint8_t> big(1 << 20, 0x55);
  std::string err;
  bool ok = true;
  for (int i = 0; i < 20 && ok; i++) ok = sock_->WriteAll(big, err);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err.empty());
}

TEST_F(Loopback, BufWriterHoldsUntilFlushAndPassesLargeWritesThrough) {
  BufWriter wr(sock_, 8);
  std::string err;
  ASSERT_TRUE(wr.Write(Hex("01 02"), Hex("03"), err));
  EXPECT_EQ(wr.Flush(err), 3);
  EXPECT_EQ(ToHex(PeerRead(3)), ToHex(Hex("01 02 03")));
  // Buffered bytes go first when the next write does not fit; 10 bytes go straight through.
  ASSERT_TRUE(wr.Write(Hex("AA"), {}, err));
  ASSERT_TRUE(wr.Write(Hex("00 01 02 03 04 05 06 07 08 09"), {}, err));
  EXPECT_EQ(ToHex(PeerRead(11)), ToHex(Hex("AA 00 01 02 03 04 05 06 07 08 09")));
  EXPECT_EQ(wr.Flush(err), 0);
  wr.Reset();
  EXPECT_FALSE(wr.Write(Hex("01"), {}, err));
}

// Payloads made in place behave as written ones, under one hold of the lock.
TEST_F(Loopback, BufWriterMakesPayloadsInPlaceAsItWritesThem) {
  BufWriter wr(sock_, 8);
  std::string err;
  // Writes n bytes counting up from first.
  const auto count_from = [](uint8_t first, uint8_t n) {
    return [first, n](uint8_t* out) {
      for (uint8_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(first + i);
    };
  };
  {
    BufWriter::Held held(wr);
    ASSERT_TRUE(held.WriteMade(Hex("01 02"), 3, count_from(0x10, 3), err));
    ASSERT_TRUE(held.WriteMade(Hex("03"), 2, count_from(0x20, 2), err));
    EXPECT_EQ(held.Flush(err), 8);
    EXPECT_EQ(ToHex(PeerRead(8)), ToHex(Hex("01 02 10 11 12 03 20 21")));
    // The buffered header goes first when the payload does not fit; 10 bytes go straight through.
    ASSERT_TRUE(held.WriteMade(Hex("AA"), 10, count_from(0x30, 10), err));
    EXPECT_EQ(ToHex(PeerRead(11)), ToHex(Hex("AA 30 31 32 33 34 35 36 37 38 39")));
    EXPECT_EQ(held.Flush(err), 0);
  }
  wr.Reset();
  EXPECT_FALSE(BufWriter::Held(wr).WriteMade({}, 1, count_from(0, 1), err));
}

// The sender reads the clock again only after a socket write: every path to the socket counts,
// filling the buffer does not.
TEST_F(Loopback, BufWriterCountsSocketWritesNotBufferedOnes) {
  BufWriter wr(sock_, 8);
  std::string err;
  BufWriter::Held held(wr);
  ASSERT_TRUE(held.Write(Hex("01 02"), Hex("03"), err));
  EXPECT_EQ(held.SocketWrites(), 0u);
  EXPECT_EQ(held.Flush(err), 3);
  EXPECT_EQ(held.SocketWrites(), 1u);
  EXPECT_EQ(held.Flush(err), 0);  // nothing buffered, nothing written
  EXPECT_EQ(held.SocketWrites(), 1u);
  ASSERT_TRUE(held.Write(Hex("01 02 03 04 05"), Hex("06 07 08"), err));  // fills the buffer
  EXPECT_EQ(held.SocketWrites(), 1u);
  ASSERT_TRUE(held.Write(Hex("AA"), {}, err));  // does not fit: the 8 bytes go first
  EXPECT_EQ(held.SocketWrites(), 2u);
  ASSERT_TRUE(held.WriteMade(
      {}, 10, [](uint8_t* out) { std::memset(out, 0xBB, 10); }, err));
  EXPECT_EQ(held.SocketWrites(), 4u);  // the buffered byte, then the payload straight through
  ASSERT_TRUE(held.Write(Hex("00 01 02 03 04 05 06 07 08 09"), {}, err));
  EXPECT_EQ(held.SocketWrites(), 5u);
  EXPECT_EQ(PeerRead(32).size(), 32u);
}

}  // namespace
}  // namespace korvex::net
