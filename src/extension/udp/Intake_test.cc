#include "extension/udp/Intake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "agent/counter/meter/meter.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/trace_dispatch_testing.h"
#include "baselib/util/dateutil/dateutil.h"
#include "extension/UdpSession.h"
#include "extension/UnixSession.h"
#include "test/support/FakeClock.h"
#include "test/support/ProbeSimulator.h"
#include "test/support/Resident.h"
#include "test/support/TempDir.h"
#include "test/support/Wait.h"

namespace korvex::extension::udp {
namespace {

namespace trace = korvex::agent::trace;
using korvex::test::support::Eventually;
using korvex::test::support::ProbeSimulator;
using namespace std::chrono_literals;

// Keeps nothing: what a recording sink kept of a flood would stay resident.
class DiscardingSink final : public korvex::agent::data::PackSink {
 public:
  bool SendFlush(korvex::agent::data::PackPtr, bool) override { return true; }
  void SendProfile(korvex::agent::data::PackPtr) override {}
  void SendHideFlush(korvex::agent::data::PackPtr, bool) override {}
  void SendEvent(std::shared_ptr<korvex::baselib::lang::pack::EventPack>) override {}
  void SendTagCount(std::shared_ptr<korvex::baselib::lang::pack::TagCountPack>, bool) override {}
  void SendZip(korvex::agent::data::PackPtr) override {}
  void AddZip(korvex::agent::data::PackPtr) override {}
  void SendText(uint8_t, std::string_view) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool AddHashText(uint8_t, int32_t, std::string) override { return true; }
};

class IntakeTest : public trace::tracetest::DispatchFixture {
 protected:
  Intake::Options Opts(bool queue_mode = false) {
    Intake::Options o;
    o.QueueMode = queue_mode;
    o.Manager.Sink = &sink_;
    return o;
  }
  // Waits until `count` transactions have ended; their ids.
  std::set<int64_t> Ended(size_t count) {
    std::set<int64_t> ids;
    (void)Eventually(
        [&] {
          while (auto c = DispatchFixture::Ended()) ids.insert(c->Txid);
          return ids.size() >= count;
        },
        5s);
    return ids;
  }
  // A UDP session on a free port, its supervisor started and its socket open.
  static std::unique_ptr<UdpSession> StartedUdp() {
    UdpSession::Options so;
    so.Port = 0;
    auto session = std::make_unique<UdpSession>(so);
    session->Start();
    EXPECT_TRUE(session->WaitOpenFor(5s));
    return session;
  }
  // The unix session of home_, its supervisor started and its socket open.
  std::unique_ptr<UnixSession> StartedUnix() {
    UnixSession::Options so;
    so.Home = home_.Path().string();
    auto session = std::make_unique<UnixSession>(so);
    session->Start();
    EXPECT_TRUE(session->WaitOpenFor(5s));
    return session;
  }
  static std::set<int64_t> Range(int64_t from, int64_t to) {
    std::set<int64_t> s;
    for (int64_t i = from; i <= to; i++) s.insert(i);
    return s;
  }

  korvex::test::support::TempDir home_;
  // A sink for a flood, that keeps nothing. The fixture's, so that it outlives the tracer's use of
  // it: the tear-down sets the tracer's sink back.
  DiscardingSink discard_;
};

// The datagrams dropped as the statistics answer (command 35) gives them, and the drops of every
// kind the counter pack's PackDropped sums.
struct Drops {
  int64_t answered = 0;
  int64_t packs = 0;
  static Drops Now() {
    auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
    return {meter.GetMeterSelfStat()->GetLong("datagramDropped"), meter.PackDropped()};
  }
  Drops operator-(const Drops& o) const { return {answered - o.answered, packs - o.packs}; }
  bool operator==(const Drops&) const = default;
};
void PrintTo(const Drops& d, std::ostream* os) {
  *os << "datagramDropped " << d.answered << ", PackDropped " << d.packs;
}

TEST_F(IntakeTest, UdpReadersHandEveryDatagramToTheTracerInOrder) {
  const auto session = StartedUdp();
  Intake::Options o = Opts();
  o.QueueSize = 4;  // readers wait for room rather than lose datagrams
  Intake intake(o, *session);
  intake.Start();

  // Every pack its own datagram: a start overtaken by its steps would leave them unrouted.
  ProbeSimulator sim({.Version = 50100, .Steps = 4, .Spread = ProbeSimulator::Mode::kSplit});
  ASSERT_TRUE(sim.ConnectUdp(session->Port()));
  ASSERT_EQ(sim.Run(50, 0), 50 * 6);
  EXPECT_EQ(Ended(50), Range(1, 50));
  // Counted once in the queue, so possibly after the road has routed them.
  EXPECT_TRUE(Eventually([&] { return intake.HandedOff() == 300; })) << intake.HandedOff();
  EXPECT_EQ(session->Clients().Size(), 1u);
}

TEST_F(IntakeTest, AModerateStreamGoesDownTheRoadInBatches) {
  const auto session = StartedUdp();
  Intake intake(Opts(), *session);
  intake.Start();

  // One datagram every half millisecond: read as each came, every one would wake the road.
  ProbeSimulator sim({.Version = 50100, .Steps = 2, .Spread = ProbeSimulator::Mode::kOneDatagram});
  ASSERT_TRUE(sim.ConnectUdp(session->Port()));
  ASSERT_EQ(sim.Run(150, 2000), 150);
  EXPECT_EQ(Ended(150), Range(1, 150));
  EXPECT_TRUE(Eventually([&] { return intake.HandedOff() == 150; })) << intake.HandedOff();
  EXPECT_LT(intake.HandOffs(), 50);
}

// The datagrams the full overflow queue drops show in the statistics answer (command 35) and in
// the counter pack's PackDropped.
TEST_F(IntakeTest, QueueModeMovesTheOldestToTheOverflowQueueWhichKeepsOnlyEndPacks) {
  UdpSession::Options so;
  so.Port = 0;
  UdpSession session(so);
  ASSERT_TRUE(session.Open());
  Intake::Options o = Opts(true);
  o.QueueSize = 2;
  o.OverflowSize = 2;
  Intake intake(o, session);
  intake.StartReaders();
  const Drops before = Drops::Now();

  ProbeSimulator sim({.Version = 50100, .Steps = 1, .Spread = ProbeSimulator::Mode::kOneDatagram});
  ASSERT_TRUE(sim.ConnectUdp(session.Port()));
  ASSERT_EQ(sim.Run(6, 0), 6);
  ASSERT_TRUE(Eventually([&] { return intake.HandedOff() == 6; }));
  // Main queue: 5, 6. Overflow queue: 3, 4 (1 and 2 lost).
  EXPECT_EQ(Drops::Now() - before, (Drops{2, 2}));
  intake.StartProcessors();
  EXPECT_EQ(Ended(2), (std::set<int64_t>{5, 6}));
}

// A burst that overflows the socket's receive buffer, then nothing more: the readers count the
// kernel's drops once they have read the socket empty, with no later datagram to carry the count.
// The burst waits in the socket when the readers start, so that the kernel has dropped all it
// could not hold whatever the machine's speed. Every transaction sent ends or is counted in
// datagramDropped, exactly, within the log line's cool-down.
TEST_F(IntakeTest, ABurstThatOverflowsTheSocketIsCountedOnceItGoesQuiet) {
  for (const int burst : {1, 100, 1000}) {
    SCOPED_TRACE(burst);
    Reset();
    UdpSession::Options so;
    so.Port = 0;
    so.ReadBytes = 4096;  // a few datagrams
    UdpSession session(so);
    session.Start();
    ASSERT_TRUE(session.WaitOpenFor(5s));
    auto intake = std::make_unique<Intake>(Opts(), session);
    intake->StartProcessors();
    const Drops before = Drops::Now();

    ProbeSimulator sim(
        {.Version = 50100, .Steps = 1, .Spread = ProbeSimulator::Mode::kOneDatagram});
    ASSERT_TRUE(sim.ConnectUdp(session.Port()));
    ASSERT_EQ(sim.Run(burst, 0), burst);
    intake->StartReaders();
    std::set<int64_t> ended;
    const auto all = [&] {
      while (auto c = DispatchFixture::Ended()) ended.insert(c->Txid);
      return static_cast<int64_t>(ended.size()) + (Drops::Now() - before).answered >= burst;
    };
    EXPECT_TRUE(Eventually(all, 10s));
    const Drops dropped = Drops::Now() - before;
    EXPECT_EQ(static_cast<int64_t>(ended.size()) + dropped.answered, burst)
        << ended.size() << " ended, " << dropped.answered << " dropped";
    EXPECT_EQ(dropped.packs, dropped.answered);
    if (burst >= 100) {
      EXPECT_GT(dropped.answered, 0);
    }
    intake.reset();
    session.Stop();
  }
}

// At the stop, the socket takes no new datagram, and every one it took is routed or counted. The
// datagrams wait in the socket when the stop begins; the readers and the processing threads start
// only then, so that the stop's drain routes every one of them: in queue mode too, where what the
// socket holds then waits for room in the small main queue rather than pushing the oldest into
// the overflow queue. Or the stop's time is up at once, and all of them are counted.
TEST_F(IntakeTest, AtTheStopEveryDatagramTheSocketTookIsRoutedOrCounted) {
  struct Case {
    const char* name;
    bool unix;
    bool queue_mode;
    int64_t time_ms;  // the stop's
    int sent;         // a unix sender waits once the socket holds ten
  } cases[] = {
      {"UDP, channel mode", false, false, 10000, 100},
      {"UDP, queue mode, a main queue of 4", false, true, 10000, 100},
      {"unix", true, false, 10000, 8},
      {"UDP, no time", false, false, 0, 100},
      {"unix, no time", true, false, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::unique_ptr<DatagramSession> session;
    if (c.unix) {
      session = StartedUnix();
    } else {
      session = StartedUdp();
    }
    Intake::Options o = Opts(c.queue_mode);
    o.Unix = c.unix;
    o.QueueSize = 4;
    o.OverflowSize = 4;
    // On the heap: ThreadSanitizer would take its mutexes, made on the stack again and again, for
    // those of whatever stood there before.
    auto intake = std::make_unique<Intake>(o, *session);
    ProbeSimulator sim({.Version = 50100, .Steps = 1});
    ASSERT_TRUE(c.unix ? sim.ConnectUnix(session->LocalAddress())
                       : sim.ConnectUdp(static_cast<UdpSession&>(*session).Port()));
    ASSERT_EQ(sim.Run(c.sent, 0), c.sent);
    const Drops before = Drops::Now();

    auto left = std::async(std::launch::async, [&] {
      return intake->Finish(korvex::baselib::util::dateutil::SystemNow() + c.time_ms);
    });
    ASSERT_TRUE(Eventually([&] { return session->Sealed(); }));
    std::string refusal;
    EXPECT_LT(sim.Run(10, 0, 1000, &refusal), 10);
    // Unix: shut for reading, then closed (at once when there is no time).
    EXPECT_TRUE(refusal == "Connection refused" || (c.unix && refusal == "Broken pipe")) << refusal;
    if (c.time_ms > 0) intake->Start();
    ASSERT_EQ(left.wait_for(10s), std::future_status::ready);
    const int64_t counted = left.get();
    EXPECT_EQ(Drops::Now() - before, (Drops{counted, counted}));
    const std::set<int64_t> ended = Ended(static_cast<size_t>(c.sent - counted));
    EXPECT_EQ(static_cast<int64_t>(ended.size()) + counted, c.sent);
    if (c.time_ms > 0) {
      EXPECT_EQ(ended, Range(1, c.sent));
    }
    if (c.unix) {
      EXPECT_FALSE(std::filesystem::exists(session->LocalAddress()));
    }
  }
}

// A unix datagram may take 8 MiB: counted in datagrams alone, the hand-off would hold gigabytes.
TEST_F(IntakeTest, TheHandOffIsBoundedInBytes) {
  const auto session = StartedUnix();
  Intake::Options o = Opts(true);
  o.Unix = true;
  o.QueueBytes = 512 << 10;  // five of the datagrams below
  Intake intake(o, *session);
  intake.StartReaders();
  const Drops before = Drops::Now();

  ProbeSimulator sim;
  ASSERT_TRUE(sim.ConnectUnix(session->LocalAddress()));
  for (int i = 0; i < 20; i++) ASSERT_TRUE(sim.Send(std::vector<uint8_t>(100000, 'x')));
  ASSERT_TRUE(Eventually([&] { return intake.HandedOff() == 20; }));
  // The main queue keeps the last five, the overflow queue the five before.
  EXPECT_EQ(Drops::Now() - before, (Drops{10, 10}));
}

TEST_F(IntakeTest, UnixSocketIntake) {
  const auto session = StartedUnix();
  Intake::Options o = Opts();
  o.Unix = true;
  Intake intake(o, *session);
  intake.Start();

  ProbeSimulator sim;
  ASSERT_TRUE(sim.ConnectUnix(session->LocalAddress()));
  ASSERT_EQ(sim.Run(20, 0), 20);
  EXPECT_EQ(Ended(20), Range(1, 20));
}

// The socket file removed again and again while an application sends on: the supervisor makes the
// socket again every time, whatever the reader is doing then, and what the application sends to
// the new socket arrives.
TEST_F(IntakeTest, TheUnixSocketComesBackEachTimeItsFileIsRemovedUnderASteadySender) {
  UnixSession::Options so;
  so.Home = home_.Path().string();
  so.Check = 2ms;
  UnixSession session(so);
  session.Start();
  ASSERT_TRUE(session.WaitOpenFor(5s));
  Intake::Options o = Opts();
  o.Unix = true;
  Intake intake(o, session);
  intake.Start();

  // An application that sends a transaction every half millisecond to the path, whichever socket
  // is bound there; sent counts those a socket took.
  const std::string path = session.LocalAddress();
  std::atomic<int64_t> sent{0};
  std::jthread app([&](const std::stop_token& done) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, path.data(), path.size());
    ProbeSimulator sim;
    while (!done.stop_requested()) {
      const auto d = sim.Transaction(sent.load() + 1).front();
      if (::sendto(fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) == static_cast<ssize_t>(d.size())) {
        sent++;
      }
      std::this_thread::sleep_for(500us);
    }
    ::close(fd);
  });
  std::set<int64_t> ended;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    // Only the supervisor makes the file; the new one may have the old one's inode number.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_TRUE(Eventually([&] {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0;
    })) << "not made again";
    const int64_t mark = sent.load();
    ASSERT_TRUE(Eventually([&] {
      while (auto c = DispatchFixture::Ended()) ended.insert(c->Txid);
      return !ended.empty() && *ended.rbegin() > mark;
    })) << "nothing sent after the socket was made again arrived";
  }
}

// Datagrams of whole transactions sent through the unix socket faster than they are routed: a
// flood that fills the hand-off. Once it has drained and the intake has been quiet for two windows
// of the clock, what it took is back with the system: resident memory within 16 MiB (what the
// hand-off holds) of what it was after a moderate stream had warmed the road up.
TEST_F(IntakeTest, WhatAFloodTookGoesBackOnceTheIntakeIsQuiet) {
  using korvex::test::support::Resident;
  if (!Resident::ResetPeak()) {
    GTEST_SKIP() << "the allocator of a sanitizer keeps freed memory its own way";
  }
  korvex::test::support::FakeClock clock(1765584000000);
  trace::SetTraceSink(&discard_);
  const auto session = StartedUnix();
  Intake::Options o = Opts();
  o.Manager.Sink = &discard_;
  o.Unix = true;
  Intake intake(o, *session);
  intake.Start();
  ProbeSimulator sim;
  ASSERT_TRUE(sim.ConnectUnix(session->LocalAddress()));

  int64_t txid = 0;
  // Sends `count` datagrams of whole transactions, about `bytes` each, then one transaction
  // more, and waits until that one has been routed: every datagram before it has been.
  const auto send = [&](int count, size_t bytes) {
    for (int i = 0; i < count; i++) {
      std::vector<uint8_t> d;
      while (d.size() < bytes) {
        const std::vector<uint8_t> t = sim.Transaction(++txid).front();
        d.insert(d.end(), t.begin(), t.end());
      }
      ASSERT_TRUE(sim.Send(d));
    }
    const int64_t last = ++txid;
    ASSERT_TRUE(sim.Send(sim.Transaction(last).front()));
    ASSERT_TRUE(Eventually(
        [&] {
          while (auto c = DispatchFixture::Ended()) {
            if (c->Txid == last) return true;
          }
          return false;
        },
        60s));
  };
  // The intake left alone while the clock goes on a second at a time, until `until` holds.
  const auto quiet = [&](const std::function<bool()>& until) {
    return Eventually([&] {
      clock.Advance(1000);
      return until();
    });
  };

  ASSERT_NO_FATAL_FAILURE(send(200, 2000));
  (void)quiet([n = 0]() mutable { return ++n == 20; });
  const int64_t before = Resident::Read().now;
  const struct Flood {
    int count;
    size_t bytes;
  } floods[] = {
      {150, 200000},  // 64 of them in a batch, decoded at once, took up to 130 MiB
      {3000, 20000},  // their packs' pages, freed on other threads, stayed with the allocator
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.bytes);
    ASSERT_NO_FATAL_FAILURE(send(f.count, f.bytes));
    EXPECT_TRUE(quiet([&] { return Resident::Read().now - before < 16 << 10; }))
        << "resident " << Resident::Read().now << " KiB, " << before << " KiB before the floods";
  }
}

}  // namespace
}  // namespace korvex::extension::udp
