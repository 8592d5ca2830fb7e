#include "net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "baselib/util/dateutil/dateutil.h"
#include "net/BufWriter.h"
#include "test/support/FakeClock.h"
#include "test/support/Hex.h"
#include "test/support/Loopback.h"
#include "test/support/Resident.h"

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
    sock_ = Socket::Dial("127.0.0.1", port_, 2000, &err);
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

// Shutdown ends this side only: the peer reads to the end of the stream and may still send, and
// what it sends is taken, not answered with a reset.
TEST_F(Loopback, ShutdownWakesABlockedReaderAndTheDescriptorStaysUntilTheLastHolder) {
  auto reader = std::async(std::launch::async, [s = sock_] {
    uint8_t b[4];
    std::string err;
    const auto n = s->Read(b, &err);
    return n ? "read " + std::to_string(*n) : err;
  });
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const int fd = sock_->Fd();
  sock_->Shutdown();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), "connection shut down");
  EXPECT_TRUE(sock_->IsShutDown());
  // Still ours: a write fails on the shut socket instead of reaching another descriptor.
  std::string err;
  EXPECT_FALSE(sock_->WriteAll(Hex("01"), &err));
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  EXPECT_EQ(PeerRead(1).size(), 0u);  // the end of the stream
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(::write(peer_, "answer", 6), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sock_->DiscardInput();
    EXPECT_FALSE(sock_->PeerGone());
  }
  ::close(peer_);
  peer_ = -1;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100; i++) {
      if (sock_->PeerGone()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }());
}

TEST_F(Loopback, ReadDeadlinePassed) {
  sock_->SetReadDeadline(baselib::util::dateutil::SystemNow() + 50);
  uint8_t b[1];
  std::string err;
  EXPECT_EQ(sock_->Read(b, &err), std::nullopt);
  EXPECT_EQ(err, "i/o timeout");
}

TEST_F(Loopback, WriteToClosedPeerFailsWithoutSignal) {
  ::close(peer_);
  peer_ = -1;
  std::vector<uint8_t> big(1 << 20, 0x55);
  std::string err;
  bool ok = true;
  for (int i = 0; i < 20 && ok; i++) ok = sock_->WriteAll(big, &err);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err.empty());
}

TEST_F(Loopback, BufWriterHoldsUntilFlushAndPassesLargeWritesThrough) {
  BufWriter wr(sock_, 8);
  std::string err;
  ASSERT_TRUE(wr.Write(Hex("01 02"), Hex("03"), nullptr, &err));
  EXPECT_EQ(wr.Flush(&err), 3);
  EXPECT_EQ(ToHex(PeerRead(3)), ToHex(Hex("01 02 03")));
  // Buffered bytes go first when the next write does not fit; 10 bytes go straight through.
  ASSERT_TRUE(wr.Write(Hex("AA"), {}, nullptr, &err));
  ASSERT_TRUE(wr.Write(Hex("00 01 02 03 04 05 06 07 08 09"), {}, nullptr, &err));
  EXPECT_EQ(ToHex(PeerRead(11)), ToHex(Hex("AA 00 01 02 03 04 05 06 07 08 09")));
  EXPECT_EQ(wr.Flush(&err), 0);
  wr.Reset();
  EXPECT_FALSE(wr.Write(Hex("01"), {}, nullptr, &err));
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
    ASSERT_TRUE(held.WriteMade(Hex("01 02"), 3, count_from(0x10, 3), nullptr, &err));
    ASSERT_TRUE(held.WriteMade(Hex("03"), 2, count_from(0x20, 2), nullptr, &err));
    EXPECT_EQ(held.Flush(&err), 8);
    EXPECT_EQ(ToHex(PeerRead(8)), ToHex(Hex("01 02 10 11 12 03 20 21")));
    // A frame larger than the buffer goes straight through.
    ASSERT_TRUE(held.WriteMade(Hex("AA"), 10, count_from(0x30, 10), nullptr, &err));
    EXPECT_EQ(ToHex(PeerRead(11)), ToHex(Hex("AA 30 31 32 33 34 35 36 37 38 39")));
    EXPECT_EQ(held.Flush(&err), 0);
  }
  wr.Reset();
  EXPECT_FALSE(BufWriter::Held(wr).WriteMade({}, 1, count_from(0, 1), nullptr, &err));
}

// A payload whose making fails (a cipher that fails) leaves nothing of its frame: the pack stays
// the caller's, and the stream goes on with the next frame as if the failed one was never begun.
TEST_F(Loopback, BufWriterKeepsNothingOfAFrameWhoseMakingFailed) {
  for (const int32_t buffer : {64, 8}) {  // the frame buffered; larger than the buffer
    SCOPED_TRACE(buffer);
    TearDown();
    SetUp();
    BufWriter wr(sock_, buffer);
    std::string err;
    BufWriter::Held held(wr);
    ASSERT_TRUE(held.Write(Hex("01"), Hex("02 03"), nullptr, &err));
    auto e = std::make_shared<TcpSend>();
    EXPECT_THROW(held.WriteMade(
                     Hex("AA"), 10,
                     [](uint8_t*) { throw std::runtime_error("AES encrypt failed"); }, &e, &err),
                 std::runtime_error);
    EXPECT_NE(e, nullptr);
    ASSERT_TRUE(held.Write(Hex("04"), Hex("05"), &e, &err));
    EXPECT_EQ(e, nullptr);
    ASSERT_GE(held.Flush(&err), 0) << err;
    EXPECT_EQ(ToHex(PeerRead(5)), ToHex(Hex("01 02 03 04 05")));
  }
}

// The sender reads the clock again only after a socket write: every path to the socket counts,
// filling the buffer does not.
TEST_F(Loopback, BufWriterCountsSocketWritesNotBufferedOnes) {
  BufWriter wr(sock_, 8);
  std::string err;
  BufWriter::Held held(wr);
  ASSERT_TRUE(held.Write(Hex("01 02"), Hex("03"), nullptr, &err));
  EXPECT_EQ(held.SocketWrites(), 0u);
  EXPECT_EQ(held.Flush(&err), 3);
  EXPECT_EQ(held.SocketWrites(), 1u);
  EXPECT_EQ(held.Flush(&err), 0);  // nothing buffered, nothing written
  EXPECT_EQ(held.SocketWrites(), 1u);
  ASSERT_TRUE(
      held.Write(Hex("01 02 03 04 05"), Hex("06 07 08"), nullptr, &err));  // fills the buffer
  EXPECT_EQ(held.SocketWrites(), 1u);
  ASSERT_TRUE(held.Write(Hex("AA"), {}, nullptr, &err));  // does not fit: the 8 bytes go first
  EXPECT_EQ(held.SocketWrites(), 2u);
  ASSERT_TRUE(held.WriteMade(
      {}, 10, [](uint8_t* out) { std::memset(out, 0xBB, 10); }, nullptr, &err));
  EXPECT_EQ(held.SocketWrites(), 4u);  // the buffered byte, then the frame straight through
  ASSERT_TRUE(held.Write(Hex("00 01 02 03 04 05 06 07 08 09"), {}, nullptr, &err));
  EXPECT_EQ(held.SocketWrites(), 5u);
  EXPECT_EQ(PeerRead(32).size(), 32u);
}

// A peer that stops reading: the writes run into the deadline, and the writer is retired. Each
// frame carries an element that names it, and each then has one fate: the peer's side
// acknowledged it whole (the peer reads it, or held it when it reset), the writer hands its
// element back to be sent again or counts it lost, or its write failed and the caller still
// holds it. A retired writer takes nothing more.
TEST_F(Loopback, BufWriterGivesEachFrameOneFateWhenItsPeerStalls) {
  // kEndsItsStream...: the peer ends its side of the stream before the writer is retired, then
  // reads on, or never reads again.
  enum class Then {
    kReadsAgain,
    kResets,
    kNeverReads,
    kEndsItsStreamAndReads,
    kEndsItsStreamAndStops
  };
  struct Case {
    const char* name;
    int32_t buffer;
    size_t payload;
    bool flush_each;  // every frame flushed, as flushed packs are
    bool made;        // payloads made in place
    Then then;
  } cases[] = {
      {"buffered, read again", 64 << 10, 1000, false, false, Then::kReadsAgain},
      {"buffered, given up", 64 << 10, 1000, false, false, Then::kNeverReads},
      {"flushed one by one, reset", 64 << 10, 1000, true, false, Then::kResets},
      {"made in place, given up", 64 << 10, 700, false, true, Then::kNeverReads},
      {"made in place, reset", 64 << 10, 700, false, true, Then::kResets},
      {"larger than the buffer, read again", 1024, 4000, false, true, Then::kReadsAgain},
      {"larger than the buffer, reset", 1024, 4000, false, false, Then::kResets},
      {"buffered, the peer ends its stream and reads on", 64 << 10, 1000, false, false,
       Then::kEndsItsStreamAndReads},
      {"buffered, the peer ends its stream and stops", 64 << 10, 1000, false, false,
       Then::kEndsItsStreamAndStops},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const int small = 32 << 10;
    ASSERT_EQ(::setsockopt(sock_->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    BufWriter wr(sock_, c.buffer);
    sock_->SetWriteDeadline(baselib::util::dateutil::SystemNow() + 300);
    const size_t size = 4 + c.payload;
    // Frame i: its number (4 bytes), then the payload filled with its low byte; its element holds
    // the number.
    const auto frame = [&](uint32_t i) {
      std::vector<uint8_t> f(size, static_cast<uint8_t>(i));
      for (int k = 0; k < 4; k++) f[k] = static_cast<uint8_t>(i >> (24 - 8 * k));
      return f;
    };
    const auto element = [&](uint32_t i) {
      auto e = std::make_shared<TcpSend>();
      e->bytes = frame(i);
      e->contents = {.packs = 1};
      return e;
    };
    const auto number = [](const BufWriter::Element& e) {
      return (uint32_t{e->bytes[0]} << 24) | (uint32_t{e->bytes[1]} << 16) |
             (uint32_t{e->bytes[2]} << 8) | e->bytes[3];
    };
    std::vector<BufWriter::Element> held;  // the caller's after a failed write
    uint32_t n = 0;
    std::string err;
    for (bool ok = true; ok && n < 100000; n++) {
      const auto f = frame(n);
      const auto head = std::span(f).first(4);
      const auto body = std::span(f).subspan(4);
      BufWriter::Element e = element(n);
      ok = c.made ? BufWriter::Held(wr).WriteMade(
                        head, body.size(),
                        [&](uint8_t* out) { std::memcpy(out, body.data(), body.size()); }, &e, &err)
                  : wr.Write(head, body, &e, &err);
      if (!ok) {
        ASSERT_NE(e, nullptr);  // a failed write takes nothing
        held.push_back(std::move(e));
        continue;
      }
      ASSERT_EQ(e, nullptr);
      if (c.flush_each) ok = wr.Flush(&err) >= 0;
    }
    ASSERT_EQ(err, "i/o timeout");

    if (c.then == Then::kEndsItsStreamAndReads || c.then == Then::kEndsItsStreamAndStops) {
      ASSERT_EQ(::shutdown(peer_, SHUT_WR), 0);
      ASSERT_TRUE([&] {
        for (int i = 0; i < 500; i++) {
          if (sock_->State() == TCP_CLOSE_WAIT) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
      }());
    }
    BufWriter::Handed handed = wr.Retire();
    EXPECT_FALSE(handed.done);  // the peer owes acknowledgements
    EXPECT_TRUE(handed.lost.empty());
    BufWriter::Element late = element(n);
    EXPECT_FALSE(wr.Write(Hex("00 00 00 00"), std::vector<uint8_t>(c.payload), &late, &err));
    EXPECT_EQ(err, "writer closed");
    EXPECT_NE(late, nullptr);

    size_t delivered = 0;  // whole frames the peer's side acknowledged
    BufWriter::Handed drained;
    const auto drain = [&](bool give_up) {
      for (int i = 0; i < 500 && !drained.done; i++) {
        drained = wr.Drain(baselib::util::dateutil::SystemNow(), give_up, false);
        if (!drained.done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(drained.done);
    };
    const auto read_whole = [&] {
      const std::vector<uint8_t> got = PeerRead(static_cast<size_t>(n) * size);
      for (size_t i = 0; i + size <= got.size(); i += size) {
        const std::vector<uint8_t> one(got.begin() + static_cast<ptrdiff_t>(i),
                                       got.begin() + static_cast<ptrdiff_t>(i + size));
        EXPECT_EQ(ToHex(one), ToHex(frame(static_cast<uint32_t>(i / size))));
      }
      return got.size() / size;
    };
    switch (c.then) {
      case Then::kReadsAgain:
      case Then::kEndsItsStreamAndReads:
        sock_->Shutdown();  // as the session closes it: the peer reads to the end of the stream
        delivered = read_whole();
        drain(false);
        EXPECT_TRUE(drained.back.empty());
        EXPECT_TRUE(drained.lost.empty());
        break;
      case Then::kResets: {
        // What the peer's side took is acknowledged; its window is closed, so nothing more comes.
        int queued = 0;
        ASSERT_EQ(::ioctl(peer_, FIONREAD, &queued), 0);
        delivered = static_cast<size_t>(queued) / size;
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        ::close(peer_);
        peer_ = -1;
        drain(false);
        EXPECT_TRUE(drained.lost.empty());
        break;
      }
      case Then::kNeverReads:
        drain(true);
        EXPECT_TRUE(drained.back.empty());
        // The reset ends the peer's reads after what was acknowledged.
        delivered = read_whole();
        break;
      case Then::kEndsItsStreamAndStops: {
        // A peer that may still read is waited for, until it has acknowledged nothing for the
        // rule's time from the first look on; then what it did not acknowledge goes back.
        const int64_t first = baselib::util::dateutil::SystemNow();
        for (const int64_t after : {int64_t{0}, BufWriter::kEndedPeerStillMillis - 1}) {
          drained = wr.Drain(first + after, false, false);
          EXPECT_FALSE(drained.done) << after;
          EXPECT_TRUE(drained.back.empty() && drained.lost.empty()) << after;
        }
        drained = wr.Drain(first + BufWriter::kEndedPeerStillMillis, false, false);
        ASSERT_TRUE(drained.done);
        EXPECT_TRUE(drained.lost.empty());
        // The reset ends the peer's reads after what its side acknowledged.
        delivered = read_whole();
        break;
      }
    }
    // Every frame after the delivered ones is handed on or held, in order, each once.
    std::vector<uint32_t> rest;
    for (const auto* v : {&handed.back, &drained.back, &drained.lost, &held}) {
      for (const auto& e : *v) rest.push_back(number(e));
    }
    std::sort(rest.begin(), rest.end());
    ASSERT_EQ(delivered + rest.size(), n) << delivered << " delivered";
    for (size_t i = 0; i < rest.size(); i++) EXPECT_EQ(rest[i], delivered + i);
    EXPECT_EQ(drained.lost.empty(), c.then != Then::kNeverReads);
  }
}

// A count of unacknowledged bytes that cannot be read acknowledges nothing: the writer keeps
// every pack the peer may not have taken instead of releasing them as delivered.
TEST_F(Loopback, BufWriterReleasesNothingWhileTheAcknowledgementsCannotBeRead) {
  const int small = 4 << 10;
  ASSERT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  BufWriter wr(sock_, 64 << 10);
  sock_->SetWriteDeadline(baselib::util::dateutil::SystemNow() + 5000);
  std::string err;
  // More than the peer's window, which it does not read: the last frames wait for it.
  for (int i = 0; i < 16; i++) {
    auto e = std::make_shared<TcpSend>();
    e->bytes.assign(4000, static_cast<uint8_t>(i));
    ASSERT_TRUE(wr.Write(Hex("01"), e->bytes, &e, &err)) << err;
  }
  ASSERT_GT(wr.Flush(&err), 0) << err;
  BufWriter::Held held(wr);
  held.TrimAcked();
  const size_t waiting = held.Unacknowledged();
  ASSERT_GT(waiting, 0u);
  // The descriptor names a listening socket from now on: its count cannot be read.
  ASSERT_GE(::dup2(listener_.Fd(), sock_->Fd()), 0);
  EXPECT_EQ(sock_->Unacked(), std::nullopt);
  held.TrimAcked();
  EXPECT_EQ(held.Unacknowledged(), waiting);
}

// The process's resident bytes.
int64_t Resident() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A backlog fills the whole buffer; once the flushes of the next seconds need little, its pages
// go back to the system, and the next backlog finds its room again.
TEST_F(Loopback, BufWriterGivesBackTheBacklogsPagesOnceFlushesNeedLittle) {
  korvex::test::support::FakeClock clock(1'700'000'000'000);
  std::thread drain([fd = peer_] {
    std::vector<char> b(1 << 16);
    while (::read(fd, b.data(), b.size()) > 0) {
    }
  });
  BufWriter wr(sock_, 64 << 20);
  const std::vector<uint8_t> payload((1 << 20) - 16, 0x5A);
  std::string err;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 63; i++) ASSERT_TRUE(wr.Write(Hex("01"), payload, nullptr, &err));
    ASSERT_GT(wr.Flush(&err), 60 << 20);
    const int64_t full = Resident();
    // Within the seconds the backlog's flush counts for, nothing goes back.
    clock.Advance(1000);
    ASSERT_TRUE(wr.Write(Hex("02"), Hex("03"), nullptr, &err));
    ASSERT_EQ(wr.Flush(&err), 2);
    EXPECT_GT(Resident(), full - (8 << 20));
    clock.Advance(11000);
    ASSERT_TRUE(wr.Write(Hex("02"), Hex("03"), nullptr, &err));
    ASSERT_EQ(wr.Flush(&err), 2);
    EXPECT_LT(Resident(), full - (48 << 20));
  }
  sock_->Shutdown();
  drain.join();
}

// A backlog's packs are made and freed on threads of their own, whose arena keeps the freed
// pages among blocks still in use; they go back with the writer's pages once the backlog drained.
TEST_F(Loopback, BufWriterGivesBackTheHeapPagesABacklogLeftFree) {
  if (!korvex::test::support::Resident::ResetPeak()) {
    GTEST_SKIP() << "the allocator of a sanitizer keeps freed memory its own way";
  }
  korvex::test::support::FakeClock clock(1'700'000'000'000);
  std::thread drain([fd = peer_] {
    std::vector<char> b(1 << 16);
    while (::read(fd, b.data(), b.size()) > 0) {
    }
  });
  // 32 MiB in blocks the allocator does not map on their own, each followed by a small one that
  // stays, so that no freed block lies at the arena's top.
  constexpr size_t kBlock = 64 << 10;
  std::vector<void*> staying;
  std::thread maker([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < 512; i++) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 0x5A, kBlock);
      staying.push_back(std::malloc(64));
    }
    for (void* b : blocks) std::free(b);
  });
  maker.join();
  const int64_t held = Resident();
  BufWriter wr(sock_, 16 << 20);
  const std::vector<uint8_t> payload((1 << 20) - 16, 0x5A);
  std::string err;
  for (int i = 0; i < 15; i++) ASSERT_TRUE(wr.Write(Hex("01"), payload, nullptr, &err));
  ASSERT_GT(wr.Flush(&err), 14 << 20);
  clock.Advance(11000);
  ASSERT_TRUE(wr.Write(Hex("02"), Hex("03"), nullptr, &err));
  ASSERT_EQ(wr.Flush(&err), 2);
  EXPECT_LT(Resident(), held - (16 << 20));
  for (void* p : staying) std::free(p);
  sock_->Shutdown();
  drain.join();
}

}  // namespace
}  // namespace korvex::net
