/*
 * Runs FdConnection over real kernel sockets, in places by direct Read calls and elsewhere beneath
 * a DataInputX, whose error text shows how far a value got. SocketPair supplies the two ends and
 * owns both descriptors, since FdConnection closes nothing; each test therefore declares the pair
 * before the connection, so that the connection is destroyed first. Bytes go in through the writer
 * end, and the tests check the decoded values, the exact error messages, or the split between end
 * of stream and failure. FailingConnection replaces the socket where a failure has to fall at an
 * exact byte.
 */
#include "baselib/io/FdConnection.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "error/Error.h"
#include "test/support/Hex.h"
#include "test/support/Loopback.h"

namespace korvex::baselib::io {
namespace {

using namespace std::chrono_literals;
using test::support::Hex;
using testing::StrEq;
using testing::ThrowsMessage;

// Two connected stream sockets: `reader` for the code under test, `writer` for the test.
struct SocketPair {
  // A negative number marks an end that is not held, which the destructor skips.
  int reader = -1;
  int writer = -1;

  static SocketPair Unix() {
    SocketPair p;
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    p.reader = fds[0];
    p.writer = fds[1];
    return p;
  }

  // One thread can connect and then accept, because the kernel finishes the loopback handshake and
  // queues the connection before accept is called.
  static SocketPair Tcp() {
    SocketPair p;
    korvex::test::support::LoopbackListener listener(1);
    EXPECT_TRUE(listener.Ok());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.Port());
    p.writer = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(p.writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    p.reader = listener.Accept();
    return p;
  }

  SocketPair() = default;
  // The source is set to -1 so that its destructor closes nothing. Declaring this move also
  // removes the implicit copy, which would have closed each descriptor twice.
  SocketPair(SocketPair&& o) noexcept : reader(o.reader), writer(o.writer) {
    o.reader = o.writer = -1;
  }
  ~SocketPair() {
    if (reader >= 0) ::close(reader);
    if (writer >= 0) ::close(writer);
  }

  // A stream send may take only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL
  // makes a vanished peer an error return instead of a SIGPIPE that would end the test process. A
  // failed assertion leaves only this function; the caller runs on.
  void Send(const std::vector<uint8_t>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(writer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      done += static_cast<size_t>(n);
    }
  }
  void CloseWriter() {
    ::close(writer);
    // Without the reset the destructor would close the number again, and by then the kernel may
    // have given it to another descriptor.
    writer = -1;
  }
};

// The parameter picks the transport: true for TCP, false for a Unix socket pair.
class ConnectionReaderTest : public testing::TestWithParam<bool> {
 protected:
  SocketPair MakePair() { return GetParam() ? SocketPair::Tcp() : SocketPair::Unix(); }
};

// A frame larger than the socket buffers arrives in many partial reads.
TEST_P(ConnectionReaderTest, ReadsAMixAcrossPartialReads) {
  SocketPair pair = MakePair();
  std::vector<uint8_t> blob(3 << 20);
  // As 31 is odd, any 256 neighbouring bytes are all different, so a chunk that is lost or shifted
  // by fewer than 256 bytes shows in the comparison.
  for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<uint8_t>(i * 31 + 7);
  DataOutputX out;
  out.WriteDecimal(300).WriteText("korvex").WriteBlob(blob).WriteLong(-2).WriteFloat(1.5f);
  out.WriteIntArray(std::vector<int32_t>{1, 2, 3});
  out.WriteText("view").WriteBlob(blob);
  const std::vector<uint8_t> bytes = out.TakeByteArray();

  // The frame holds two blobs of 3 MiB, more than the sockets buffer, so a send blocks until the
  // reader drains it. Sending from the test's own thread before reading would hang.
  std::thread writer([&] {
    // Uneven chunks so that values straddle the sends.
    for (size_t off = 0; off < bytes.size();) {
      // Offsets 0 to 63 go out 3 bytes at a time, 22 sends that end at offset 66, which splits the
      // small leading values. After that each send takes 65521 bytes or what remains.
      const size_t n = std::min<size_t>(off < 64 ? 3 : 65521, bytes.size() - off);
      pair.Send({bytes.begin() + static_cast<ptrdiff_t>(off),
                 bytes.begin() + static_cast<ptrdiff_t>(off + n)});
      off += n;
    }
  });
  FdConnection conn(pair.reader, 10s);
  // The limit of 4 MiB has to exceed the 3 MiB blobs, or their length prefixes would be refused.
  DataInputX in(conn, 4 << 20);
  EXPECT_EQ(in.ReadDecimal(), 300);
  EXPECT_EQ(in.ReadText(), "korvex");
  EXPECT_EQ(in.ReadBlob(), blob);
  EXPECT_EQ(in.ReadLong(), -2);
  EXPECT_EQ(in.ReadFloat(), 1.5f);
  EXPECT_EQ(in.ReadIntArray(), (std::vector<int32_t>{1, 2, 3}));
  // Over a connection a view is the reader's own copy, valid until the next read.
  EXPECT_EQ(in.ReadTextView(), "view");
  // Compared before any further read, which could replace the bytes behind the view.
  const std::span<const uint8_t> view = in.ReadBlobView();
  EXPECT_TRUE(std::equal(view.begin(), view.end(), blob.begin(), blob.end()));
  EXPECT_EQ(in.Available(), 0);
  writer.join();
}

// The long needs 8 bytes and 3 arrive before the close, hence left=5 and elapsed=3. The three
// bytes are still delivered, as closing a stream does not discard what was sent.
TEST_P(ConnectionReaderTest, EndOfStreamMidValueRaisesWithCounts) {
  SocketPair pair = MakePair();
  pair.Send(Hex("01 02 03"));
  pair.CloseWriter();
  FdConnection conn(pair.reader, 10s);
  DataInputX in(conn, 100);
  EXPECT_THAT([&] { in.ReadLong(); },
              ThrowsMessage<Error>(StrEq("KX003 Read Error size=8, left=5, elapsed=3, err=EOF,")));
}

INSTANTIATE_TEST_SUITE_P(UnixAndTcp, ConnectionReaderTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Unix"; });

// A 10-byte input that claims 2 GiB is refused before any allocation or wait.
TEST(FdConnectionTest, LengthsAboveTheLimitAreRefused) {
  // The claimed length is 0x7FFFFFFF in each row, in the form its reader expects: after the FE
  // marker for a blob, as a plain 4-byte int for int bytes, and as an 8-byte decimal for the array
  // count. The third row shows that a larger maximum given by the caller does not lift the
  // reader's own limit of 1 << 20.
  struct Case {
    const char* name;
    const char* hex;
    void (*read)(DataInputX&);
    const char* error;
  } cases[] = {
      {"blob", "FE 7F FF FF FF 01 02 03 04 05", [](DataInputX& in) { in.ReadBlob(); },
       "read byte is overflowed max:1048576 len: 2147483647"},
      {"int bytes", "7F FF FF FF 01 02 03 04 05 06", [](DataInputX& in) { in.ReadIntBytes(); },
       "read byte is overflowed max:1048576 len: 2147483647"},
      {"int bytes under a larger own max", "7F FF FF FF 01 02 03 04 05 06",
       [](DataInputX& in) { in.ReadIntBytesLimit(INT32_MAX); },
       "read byte is overflowed max:1048576 len: 2147483647"},
      {"decimal array count", "08 00 00 00 00 7F FF FF FF 00",
       [](DataInputX& in) { in.ReadDecimalArray(); },
       "read byte is overflowed max:1048576 len: 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair = SocketPair::Unix();
    // The writer stays open, so a reader that waited for the claimed bytes would end in a time-out
    // message and not in the one expected here.
    pair.Send(Hex(c.hex));
    FdConnection conn(pair.reader, 10s);
    DataInputX in(conn, 1 << 20);
    EXPECT_THAT([&] { c.read(in); }, ThrowsMessage<Error>(StrEq(c.error)));
  }

  SocketPair pair = SocketPair::Unix();
  // The count 7F FF is 32767, and at 8 bytes a long that makes 262136 bytes. The check is thus on
  // the size in bytes, against the 1000 set below in place of the constructor's 0.
  pair.Send(Hex("7F FF 00 00 00 00 00 00 00 01"));
  FdConnection conn(pair.reader, 10s);
  DataInputX in(conn, 0);
  in.SetReadLimit(1000);
  EXPECT_THAT([&] { in.ReadLongArray(); },
              ThrowsMessage<Error>(StrEq("read byte is overflowed max:1000 len: 262136")));
}

// A reader must tell a peer that finished from a connection that broke: the first ends a
// conversation cleanly, the second is worth a line.
TEST_P(ConnectionReaderTest, ReadTellsTheEndOfTheStreamFromAFailure) {
  // Three outcomes are told apart: no value with a message for a failure, a positive count for
  // data, and zero for the end.
  SocketPair pair = MakePair();
  FdConnection conn(pair.reader, 50ms);
  std::vector<uint8_t> buf(8);
  std::string err;
  EXPECT_EQ(conn.Read(buf, &err), std::nullopt);
  EXPECT_EQ(err, "i/o timeout");

  pair.Send(Hex("01 02"));
  pair.CloseWriter();
  err.clear();
  // A read returns what is there without filling the 8-byte buffer, and queued bytes come out
  // before the end is reported.
  EXPECT_EQ(conn.Read(buf, &err), 2u);
  EXPECT_EQ(conn.Read(buf, &err), 0u);
  EXPECT_EQ(conn.Read(buf, &err), 0u);  // and stays there
  // The text was cleared after the time-out, so this shows that reaching the end writes no
  // message.
  EXPECT_EQ(err, "");
}

TEST(FdConnectionTest, AResetIsAFailureNotTheEnd) {
  // TCP is needed here, since the reset comes from closing with a linger time of zero.
  SocketPair pair = SocketPair::Tcp();
  const linger abort{1, 0};  // close sends a reset
  ASSERT_EQ(::setsockopt(pair.writer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  pair.CloseWriter();
  FdConnection conn(pair.reader, 10s);
  std::vector<uint8_t> buf(8);
  std::string err;
  EXPECT_EQ(conn.Read(buf, &err), std::nullopt);
  EXPECT_EQ(err, "Connection reset by peer");
}

TEST(FdConnectionTest, ReadTimeOut) {
  SocketPair pair = SocketPair::Unix();
  FdConnection conn(pair.reader, 20ms);
  DataInputX in(conn, 100);
  EXPECT_THAT(
      [&] { in.ReadInt(); },
      ThrowsMessage<Error>(StrEq("KX003 Read Error size=4, left=4, elapsed=0, err=i/o timeout,")));
  // The failed read leaves the reader usable. The next ReadInt counts from zero again, gets this
  // one byte and then times out with left=3.
  pair.Send(Hex("01"));
  EXPECT_THAT(
      [&] { in.ReadInt(); },
      ThrowsMessage<Error>(StrEq("KX003 Read Error size=4, left=3, elapsed=1, err=i/o timeout,")));
}

// Atomic because the handler adds to it on the reader thread while the test thread polls it.
std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

TEST(FdConnectionTest, InterruptedWaitsAreRetried) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait returns EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  SocketPair pair = SocketPair::Unix();
  std::promise<int32_t> result;
  std::thread reader([&] {
    FdConnection conn(pair.reader, 10s);
    DataInputX in(conn, 100);
    // An exception that escaped the thread function would terminate the process; the promise
    // carries it to the test thread, where get() rethrows it.
    try {
      result.set_value(in.ReadInt());
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
  // One deadline covers all three signals and is shorter than the 10 s read time-out.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (int i = 1; i <= 3; i++) {
    ASSERT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
    // Pending signals of the same number merge into one, so each is counted before the next is
    // sent. The deadline keeps a lost signal from spinning here for ever.
    while (g_signals.load() < i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  // Sent only after the signal loop, so the value can arrive only if the interruptions did not end
  // the read.
  pair.Send(Hex("01 02 03 04"));
  EXPECT_EQ(result.get_future().get(), 0x01020304);
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
}

// Delivers `step` bytes a read, then fails with the last read still writing one byte into dst.
class FailingConnection : public Connection {
 public:
  FailingConnection(std::vector<uint8_t> bytes, size_t step)
      : bytes_(std::move(bytes)), step_(step) {}
  std::optional<size_t> Read(std::span<uint8_t> dst, std::string* err) override {
    // The smallest of the step, the room in dst and the bytes left, so neither buffer is overrun.
    const size_t n = std::min({step_, dst.size(), bytes_.size() - pos_});
    std::memcpy(dst.data(), bytes_.data() + pos_, n);
    pos_ += n;
    // Tested after the copy, so the last bytes are already in dst when the call reports failure
    // without a count.
    if (pos_ == bytes_.size()) {
      *err = "connection reset by peer";
      return std::nullopt;
    }
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t step_;
  size_t pos_ = 0;
};

// With a step of 2 the reads bring 2, 2 and then 1 byte, the last of them failing. Only the first
// four count, which gives elapsed=4 and left=4 of the 8 bytes wanted.
TEST(FdConnectionTest, BytesOfTheFailingReadAreNotCounted) {
  FailingConnection conn(Hex("01 02 03 04 05"), 2);
  DataInputX in(conn, 100);
  EXPECT_THAT([&] { in.ReadLong(); },
              ThrowsMessage<Error>(StrEq(
                  "KX003 Read Error size=8, left=4, elapsed=4, err=connection reset by peer,")));
  EXPECT_EQ(in.Available(), 0);
}

}  // namespace
}  // namespace korvex::baselib::io
