// The agent's session against the stand-in collector on loopback addresses.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "agent/counter/meter/meter.h"
#include "agent/data/PackSink.h"
#include "agent/data/ZipBatch.h"
#include "agent/data/ZipPackThread.h"
#include "agent/data/data.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/EventPack.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/cmdutil/Process.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/envutil/envutil.h"
#include "net/TcpSession.h"
#include "test/integration/session/SessionFixture.h"
#include "test/support/Hex.h"
#include "test/support/StandInCollector.h"

namespace korvex::test::integration {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace dateutil = korvex::baselib::util::dateutil;
using support::Misbehaviour;
using support::ReceivedFrame;
using support::StandInCollector;
using support::StandInOptions;

constexpr auto kWait = std::chrono::seconds(15);

std::shared_ptr<pack::ParamPack> Numbered(int64_t n) {
  auto p = std::make_shared<pack::ParamPack>();
  p->PutLong("n", n);
  return p;
}

// The number of a received ParamPack; -1 for anything else.
int64_t NumberOf(const ReceivedFrame& f) {
  auto* p = dynamic_cast<pack::ParamPack*>(f.pack.get());
  return p != nullptr && p->GetLong("n") > 0 ? p->GetLong("n") : -1;
}

const ReceivedFrame* Find(const std::vector<ReceivedFrame>& frames, int64_t n) {
  for (const auto& f : frames) {
    if (NumberOf(f) == n) return &f;
  }
  return nullptr;
}

class CollectorTest : public SessionFixture {
 protected:
  void TearDown() override {
    SessionFixture::TearDown();
    collectors_.clear();
    dateutil::SetServerTime(dateutil::SystemNow(), 1.0);
  }

  static StandInOptions Options(int level, const std::string& address = "127.0.0.1",
                                uint16_t port = 0) {
    StandInOptions o;
    o.address = address;
    o.port = port;
    o.pcode = 4711;
    o.master_key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                    0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    o.cypher_level = level;
    return o;
  }

  StandInCollector* Collector(StandInOptions o) {
    collectors_.push_back(std::make_unique<StandInCollector>(std::move(o)));
    if (!collectors_.back()->Start()) return nullptr;
    return collectors_.back().get();
  }

  // One collector at the level and an agent configured for it.
  StandInCollector* StartOne(int level, const std::string& extra = "") {
    StandInCollector* c = Collector(Options(level));
    if (c == nullptr) return nullptr;
    Configure(c->AccessKey(), c->Address(), c->Port(), level, extra);
    return c;
  }

  // StartOne, then StartNet; null unless connected.
  StandInCollector* Connected(int level, const std::string& extra = "") {
    StandInCollector* c = StartOne(level, extra);
    return c != nullptr && StartNetWithin() ? c : nullptr;
  }

  // Connected, as Connected does, to a collector whose receive buffer is small: a stall of its
  // reading soon fills the agent's side.
  StandInCollector* ConnectedToSmallBuffer(const std::string& extra) {
    StandInOptions o = Options(128);
    o.receive_buffer = 64 << 10;
    StandInCollector* c = Collector(o);
    if (c == nullptr) return nullptr;
    Configure(c->AccessKey(), c->Address(), c->Port(), 128, extra);
    return StartNetWithin() ? c : nullptr;
  }

  // Waits, for as long as frames arrive, until the packs numbered 1 to n have arrived; how many
  // times each did, by number, in `copies`. Each frame is looked at once: the count runs under
  // the collector's lock at every frame, and a count from the start each time held its reading
  // back for seconds under a sanitizer.
  static bool EveryNumberArrives(const StandInCollector& c, int64_t n,
                                 std::map<int64_t, int>& copies) {
    copies.clear();
    size_t looked_at = 0;
    return c.WaitWhileArriving(
        [&](const std::vector<ReceivedFrame>& fs) {
          for (; looked_at < fs.size(); looked_at++) {
            if (const int64_t k = NumberOf(fs[looked_at]); k > 0) copies[k]++;
          }
          return static_cast<int64_t>(copies.size()) == n;
        },
        kWait, std::chrono::minutes(3));
  }

  // StartNet returns once connected.
  static bool StartNetWithin() {
    auto f = std::async(std::launch::async, [] { net::StartNet(); });
    return f.wait_for(kWait) == std::future_status::ready && net::GetTcpSession().isOpen();
  }

  // The next pack the receiver queued for the control handler, or null within the time.
  static std::shared_ptr<pack::Pack> NextReceived(std::chrono::milliseconds within = kWait) {
    std::shared_ptr<pack::Pack> p;
    Eventually(
        [&] {
          p = net::GetRecvBuffer()->GetNoWait();
          return p != nullptr;
        },
        within);
    return p;
  }

  // This agent's connections: other test processes on the machine may reach a loopback port
  // that a collector of theirs held before.
  static std::vector<support::ConnectionInfo> Ours(const StandInCollector& c) {
    std::vector<support::ConnectionInfo> out;
    for (auto& i : c.ConnectionInfos()) {
      if (i.oname == "shop-1" && i.pcode == 4711) out.push_back(i);
    }
    return out;
  }

  std::vector<std::unique_ptr<StandInCollector>> collectors_;
};

struct LevelCase {
  int level;
  uint8_t key_flag;
  uint32_t key_word;
};

class HandshakeTest : public CollectorTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(HandshakeTest, KeyExchangeThenHiddenAndEncipheredPayloadsDecode) {
  const LevelCase c = GetParam();
  StandInCollector* col = Connected(c.level, "encrypt_level=2\n");
  ASSERT_NE(col, nullptr);
  auto infos = Ours(*col);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].key_reset_flag, c.key_flag);
  EXPECT_EQ(infos[0].key_word, c.key_word);
  EXPECT_EQ(infos[0].pcode, 4711);
  EXPECT_EQ(infos[0].oname, "shop-1");
  EXPECT_EQ(infos[0].ip, 0x7F000001);
  EXPECT_TRUE(infos[0].error.empty()) << infos[0].error;

  agent::data::SendFlush(Numbered(1), true);        // flag 1: hidden
  agent::data::SendSecureFlush(Numbered(2), true);  // flag 2: enciphered, queue 2
  ASSERT_TRUE(col->WaitFor([](const auto& fs) { return Find(fs, 1) && Find(fs, 2); }, kWait));
  auto frames = col->Received();
  const ReceivedFrame* one = Find(frames, 1);
  const ReceivedFrame* two = Find(frames, 2);
  EXPECT_EQ(one->flag, 1);
  EXPECT_EQ(two->flag, 2);
  for (const ReceivedFrame* f : {one, two}) {
    EXPECT_TRUE(f->error.empty()) << f->error;
    EXPECT_EQ(f->transfer_key, infos[0].transfer_key);
    EXPECT_EQ(f->pcode, 4711);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, HandshakeTest,
                         ::testing::Values(LevelCase{128, 255, 0}, LevelCase{256, 253, 0x01200000},
                                           LevelCase{0, 253, 0}),
                         [](const auto& info) { return std::to_string(info.param.level); });

struct OnameCase {
  int level;
  uint32_t word;
};

class OnameTest : public CollectorTest, public ::testing::WithParamInterface<OnameCase> {};

TEST_P(OnameTest, NameRequestedOnceAskedForWithTheLevelsKeyWord) {
  StandInOptions o = Options(GetParam().level);
  o.auto_oname = "given-1";
  StandInCollector* col = Collector(o);
  ASSERT_NE(col, nullptr);
  Configure(col->AccessKey(), col->Address(), col->Port(), GetParam().level,
            "auto_oname_enabled=true\nauto_oname_reset=1\n");
  ASSERT_TRUE(StartNetWithin());
  auto infos = Ours(*col);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].oname_requested);
  EXPECT_EQ(infos[0].oname_key_word, GetParam().word);
  EXPECT_EQ(infos[0].oname_pattern, "agent");
  EXPECT_EQ(infos[0].oname_ip, 0x7F000001);
  // The configured name still wins the identity decision; the exchange itself is recorded.
  EXPECT_EQ(baselib::util::envutil::Get("korvex.autoname"), "true");
}

INSTANTIATE_TEST_SUITE_P(Levels, OnameTest,
                         ::testing::Values(OnameCase{128, 0x01100000}, OnameCase{256, 0}),
                         [](const auto& info) { return std::to_string(info.param.level); });

// Three collectors on one port of three loopback addresses, each closing after its handshake:
// the agent goes to the second host first, then on in list order.
TEST_F(CollectorTest, FailoverOrderIsNextHostEveryAttempt) {
  StandInOptions first = Options(128, "127.0.0.1");
  first.misbehave = Misbehaviour::kCloseAfterHandshake;
  StandInCollector* a = Collector(first);
  ASSERT_NE(a, nullptr);
  StandInOptions o2 = Options(128, "127.0.0.2", a->Port());
  o2.misbehave = Misbehaviour::kCloseAfterHandshake;
  StandInOptions o3 = Options(128, "127.0.0.3", a->Port());
  o3.misbehave = Misbehaviour::kCloseAfterHandshake;
  StandInCollector* b = Collector(o2);
  StandInCollector* c = Collector(o3);
  if (b == nullptr || c == nullptr) GTEST_SKIP() << "port taken on 127.0.0.2 or 127.0.0.3";
  Configure(a->AccessKey(), "127.0.0.1,127.0.0.2,127.0.0.3", a->Port(), 128);

  // The order comes from the accepts, not from when a look finds them: several reconnects may
  // fall between two looks.
  const auto order = [&] {
    std::vector<std::pair<uint64_t, char>> accepted;
    const StandInCollector* all[] = {a, b, c};
    for (size_t i = 0; i < 3; i++) {
      for (const auto& info : Ours(*all[i])) accepted.emplace_back(info.sequence, "abc"[i]);
    }
    std::sort(accepted.begin(), accepted.end());
    std::string out;
    for (const auto& [sequence, name] : accepted) out += name;
    return out;
  };
  // The receiver's failing read is what notices each close.
  auto started = std::async(std::launch::async, [] { net::StartNet(); });
  ASSERT_TRUE(Eventually([&] { return order().size() >= 4; })) << order();
  EXPECT_EQ(order().substr(0, 4), "bcab");
}

TEST_F(CollectorTest, WrongProjectCodeInTheReplyLeadsToTheNextHost) {
  StandInCollector* good = Collector(Options(128, "127.0.0.1"));
  ASSERT_NE(good, nullptr);
  StandInOptions o = Options(128, "127.0.0.2", good->Port());
  o.misbehave = Misbehaviour::kWrongPcode;
  StandInCollector* bad = Collector(o);
  if (bad == nullptr) GTEST_SKIP() << "port taken on 127.0.0.2";
  Configure(good->AccessKey(), "127.0.0.1,127.0.0.2", good->Port(), 128);
  ASSERT_TRUE(StartNetWithin());
  EXPECT_EQ(Ours(*bad).size(), 1u);
  ASSERT_EQ(Ours(*good).size(), 1u);
  EXPECT_TRUE(Ours(*good)[0].answered);
}

class TimeSyncTest : public CollectorTest, public ::testing::WithParamInterface<int> {};

// The collector runs an hour ahead; its reply moves the agent's clock only when it came back
// within 500 ms.
TEST_P(TimeSyncTest, ReplyAppliedWhenPromptIgnoredWhenLate) {
  constexpr int64_t kAhead = 3'600'000;
  const int delay = GetParam();
  StandInOptions o = Options(128);
  o.time_sync_delay_ms = delay;
  o.clock = [] { return dateutil::SystemNow() + kAhead; };
  StandInCollector* col = Collector(o);
  ASSERT_NE(col, nullptr);
  // A short sync interval lets a prompt reply be tried again: on a loaded machine one round trip
  // may well take longer than 500 ms.
  Configure(col->AccessKey(), col->Address(), col->Port(), 128, "time_sync_interval_ms=300\n");
  ASSERT_TRUE(StartNetWithin());
  agent::data::SendFlush(Numbered(1), true);
  ASSERT_TRUE(col->WaitFor([](const auto& fs) { return Find(fs, 1) != nullptr; }, kWait));
  const auto correction = [] { return dateutil::Now() - dateutil::SystemNow(); };
  if (delay == 0) {
    int n = 1;
    EXPECT_TRUE(Eventually([&] {
      if (correction() > kAhead - 60'000) return true;
      // Every pack after the interval is preceded by a new time-sync frame.
      agent::data::SendFlush(Numbered(++n), true);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return false;
    }));
  } else {
    // Still no correction well after the late reply has arrived.
    EXPECT_FALSE(
        Eventually([&] { return correction() > 60'000; }, std::chrono::milliseconds(delay + 1200)));
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, TimeSyncTest, ::testing::Values(0, 800));

TEST_F(CollectorTest, QueueOneIsServedBeforeQueueTwo) {
  // A port with no collector yet: the one sender takes its first element and waits with it.
  uint16_t port = 0;
  {
    StandInCollector probe(Options(128));
    ASSERT_TRUE(probe.Start());
    port = probe.Port();
  }
  StandInCollector keys(Options(128));
  Configure(keys.AccessKey(), "127.0.0.1", port, 128, "queue_tcp_sender_thread_count=1\n");
  agent::data::SendFlush(Numbered(1), true);
  ASSERT_TRUE(Eventually([] { return net::GetTcpQueue()->Size() == 0; }));
  for (int64_t n : {21, 22, 23}) agent::data::SendSecureFlush(Numbered(n), true);  // queue 2
  for (int64_t n : {11, 12, 13}) agent::data::SendFlush(Numbered(n), true);        // queue 1
  StandInCollector* col = Collector(Options(128, "127.0.0.1", port));
  ASSERT_NE(col, nullptr);
  ASSERT_TRUE(col->WaitFor([](const auto& fs) { return Find(fs, 23) != nullptr; }, kWait));
  std::vector<int64_t> order;
  for (const auto& f : col->Received()) {
    if (NumberOf(f) > 0) order.push_back(NumberOf(f));
  }
  EXPECT_EQ(order, (std::vector<int64_t>{1, 11, 12, 13, 21, 22, 23}));
}

TEST_F(CollectorTest, LargestFrameIsReadOneByteMoreClosesTheSession) {
  StandInCollector* col = Connected(128);
  ASSERT_NE(col, nullptr);
  pack::ParamPack cmd;
  cmd.PutString("cmd", "largest");
  support::CommandFrame frame;
  frame.payload_length = 8388608;
  const int64_t id = col->SendCommand(cmd, frame);
  ASSERT_NE(id, 0);
  auto got = NextReceived();
  ASSERT_NE(got, nullptr);
  auto* param = dynamic_cast<pack::ParamPack*>(got.get());
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->GetString("cmd"), "largest");
  EXPECT_EQ(Ours(*col).size(), 1u);

  // The agent refuses at the length and closes, so the stand-in's write may fail part way.
  frame.payload_length = 8388609;
  (void)col->SendCommand(cmd, frame);
  ASSERT_TRUE(Eventually([&] {
    auto ours = Ours(*col);
    return ours.size() >= 2 && !ours[0].open;
  }));
  EXPECT_EQ(NextReceived(std::chrono::milliseconds(300)), nullptr);
}

TEST_F(CollectorTest, FrameForAnotherObjectIsDroppedAndReadingGoesOn) {
  StandInCollector* col = Connected(128);
  ASSERT_NE(col, nullptr);
  const int32_t oid = Ours(*col)[0].oid;
  pack::ParamPack other;
  other.PutString("cmd", "other");
  support::CommandFrame frame;
  frame.oid = oid + 1;
  ASSERT_NE(col->SendCommand(other, frame), 0);
  pack::ParamPack mine;
  mine.PutString("cmd", "mine");
  ASSERT_NE(col->SendCommand(mine, support::CommandFrame{}), 0);
  auto got = NextReceived();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(dynamic_cast<pack::ParamPack&>(*got).GetString("cmd"), "mine");
  EXPECT_EQ(Ours(*col).size(), 1u);
}

TEST_F(CollectorTest, UnprotectedCommandIsDroppedWhileProtectionIsOn) {
  StandInCollector* col = Connected(128);
  ASSERT_NE(col, nullptr);
  pack::ParamPack plain;
  plain.PutString("cmd", "plain");
  ASSERT_NE(col->SendCommand(plain, 0), 0);
  pack::ParamPack hidden;
  hidden.PutString("cmd", "hidden");
  ASSERT_NE(col->SendCommand(hidden, 1), 0);
  auto got = NextReceived();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(dynamic_cast<pack::ParamPack&>(*got).GetString("cmd"), "hidden");
}

// Packs the writer still holds when its connection is lost, closed by either side, arrive once
// each on the next connection, protected with its keys, whether or not the retry key is set.
struct LostCase {
  const char* name;
  bool retry;
  bool agent_closes;
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class LostConnectionTest : public CollectorTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostConnectionTest, PacksTheWriterHeldArriveOnceOnTheNextConnection) {
  const LostCase& c = GetParam();
  StandInCollector* col = Connected(
      128, std::string("net_failover_retry_send_data_enabled=") + (c.retry ? "true\n" : "false\n"));
  ASSERT_NE(col, nullptr);
  // More than the sender keeps of its own, none flushed: they wait in the writer's buffer.
  constexpr int64_t kPacks = 200;
  for (int64_t n = 1; n <= kPacks; ++n) agent::data::SendProfile(Numbered(n));
  ASSERT_TRUE(Eventually([] { return net::GetTcpQueue()->Size() == 0; }));
  const int first = Ours(*col).at(0).number;
  if (c.agent_closes) {
    net::GetTcpSession().Close();
  } else {
    col->CloseConnections();
  }
  std::map<int64_t, int> copies;
  const auto count = [&](const std::vector<ReceivedFrame>& fs) {
    copies.clear();
    for (const auto& f : fs) {
      if (NumberOf(f) > 0) copies[NumberOf(f)]++;
    }
    return copies.size() == static_cast<size_t>(kPacks);
  };
  ASSERT_TRUE(col->WaitFor(count, kWait)) << copies.size() << " of " << kPacks;
  // Time for a second copy to arrive, if one were on its way.
  agent::data::SendFlush(Numbered(kPacks + 1), true);
  ASSERT_TRUE(col->WaitFor([](const auto& fs) { return Find(fs, kPacks + 1) != nullptr; }, kWait));
  (void)count(col->Received());
  for (const auto& [n, times] : copies) {
    if (n <= kPacks) {
      EXPECT_EQ(times, 1) << n;
    }
  }
  const auto infos = Ours(*col);
  ASSERT_GE(infos.size(), 2u);
  for (const auto& f : col->Received()) {
    EXPECT_TRUE(f.error.empty()) << f.error;  // the transfer key handed out on its connection
    if (NumberOf(f) > 0) {
      EXPECT_NE(f.connection, first);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LostConnectionTest,
                         ::testing::Values(LostCase{"CollectorCloses", false, false},
                                           LostCase{"CollectorClosesWithRetry", true, false},
                                           LostCase{"AgentClosesWithRetry", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection lost while the collector has stopped reading, the sender waits in a write with
// more of its batch in hand and the queue fills behind it; the collector then reads again. Every
// pack arrives once: what the lost connection's socket took and the collector reads arrives on
// it; the rest on the next connection, in order: what the lost writer handed back first, then
// what the sender held, then the queue. A collector that ends its side of the stream and reads on
// is not taken for gone. One that closes after reading what its side took (a restart) is known to
// have closed only once it has acknowledged nothing for 2 s: what it left goes again then, in its
// order, behind what the next connection sent meanwhile.
struct ReconnectCase {
  const char* name;
  enum How { kAgentCloses, kCollectorHalfCloses, kCollectorRestarts } how;
};
void PrintTo(const ReconnectCase& c, std::ostream* os) { *os << c.name; }

class ReconnectTest : public CollectorTest, public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(ReconnectTest, EveryPackArrivesOnceAndInOrder) {
  const ReconnectCase& c = GetParam();
  // One sender, so that the order at the collector is the order of the queue; a small writer
  // buffer, so that the sender writes to the socket every few packs.
  StandInCollector* col =
      ConnectedToSmallBuffer("queue_tcp_sender_thread_count=1\nnet_write_buffer_size=4096\n");
  ASSERT_NE(col, nullptr);
  const int first = Ours(*col).at(0).number;
  auto& meter = agent::counter::meter::GetInstanceMeterSelf();
  const int64_t dropped = meter.SendDropped();
  col->SetReading(false);
  // Profile packs, none flushed, until the queue holds many behind the sender's batch.
  int64_t n = 0;
  const auto send = [&](bool flush) {
    auto p = Numbered(++n);
    p->PutString("body", std::string(1000, 'b'));
    ASSERT_TRUE(net::SendProfile(net::NET_SECURE_HIDE, std::move(p), flush));
  };
  ASSERT_TRUE(Eventually(
      [&] {
        for (int i = 0; i < 20; i++) send(false);
        return net::GetTcpQueue()->Size() >= 100;
      },
      std::chrono::seconds(30)))
      << n << " sent";
  switch (c.how) {
    case ReconnectCase::kAgentCloses:
      net::GetTcpSession().Close();
      break;
    case ReconnectCase::kCollectorHalfCloses:
      col->HalfCloseConnections();
      break;
    case ReconnectCase::kCollectorRestarts:
      ASSERT_EQ(col->CutConnections(support::Cut::kCloseAfterReading, kWait), 1u);
      break;
  }
  ASSERT_TRUE(Eventually([&] { return Ours(*col).size() >= 2 && net::GetTcpSession().isOpen(); }));
  col->SetReading(true);
  send(true);  // the last packs leave the writer
  std::map<int64_t, int> copies;
  ASSERT_TRUE(EveryNumberArrives(*col, n, copies))
      << copies.size() << " of " << n << ", " << meter.SendDropped() - dropped << " dropped";
  for (const auto& [k, times] : copies) EXPECT_EQ(times, 1) << k;
  EXPECT_EQ(meter.SendDropped() - dropped, 0);
  std::vector<int64_t> on_first, after;
  for (const auto& f : col->Received()) {
    EXPECT_TRUE(f.error.empty()) << f.error;
    if (NumberOf(f) > 0) (f.connection == first ? on_first : after).push_back(NumberOf(f));
  }
  ASSERT_FALSE(on_first.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(std::is_sorted(on_first.begin(), on_first.end()));
  EXPECT_LT(on_first.back(), *std::min_element(after.begin(), after.end()));
  // Older than the first pack of the next connections: what went again behind newer ones.
  std::vector<int64_t> late, rest;
  for (const int64_t k : after) (k < after.front() ? late : rest).push_back(k);
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
  if (c.how != ReconnectCase::kCollectorRestarts) {
    EXPECT_TRUE(late.empty()) << late.size() << " packs behind newer ones";
    return;
  }
  // One run, in its order.
  EXPECT_TRUE(std::is_sorted(late.begin(), late.end()));
  if (!late.empty()) {
    const auto run = std::search(after.begin(), after.end(), late.begin(), late.end());
    EXPECT_NE(run, after.end()) << "the packs that went again are not one run";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReconnectTest,
    ::testing::Values(ReconnectCase{"AgentCloses", ReconnectCase::kAgentCloses},
                      ReconnectCase{"CollectorEndsItsStreamAndReadsOn",
                                    ReconnectCase::kCollectorHalfCloses},
                      ReconnectCase{"CollectorRestarts", ReconnectCase::kCollectorRestarts}),
    [](const auto& info) { return std::string(info.param.name); });

// Envelopes of numbered watched-file lines as the log-sink zip thread makes them, at a steady
// pace. A line's number is its Line and the head of its Content ("n=<number>;"), which the
// stand-in program prints; the rest differs from line to line, so that an envelope weighs what
// one of a real file does. Where the send queue has no room, the stream either loses the envelope
// (the send pipeline counts it) or waits for room as the watcher does, its lines staying in the
// file meanwhile.
class LineStream {
 public:
  enum class Full {
    kRefused,  // each envelope flushed, counted lost where refused
    kWaits,    // each offered unflushed until taken, as the zip thread offers them
  };
  LineStream(int lines_per_envelope, Full full)
      : per_(lines_per_envelope), full_(full), thread_([this] { Run(); }) {}
  ~LineStream() { Stop(false); }
  // Ends the stream. A waiting one offers the envelope in hand flushed, so that nothing stays in
  // the agent's writer, unless `flush_last` is false: the agent stops, the watcher before the
  // network, and what it holds stays in the file.
  void Stop(bool flush_last = true) {
    flush_last_.store(flush_last);
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int64_t Sent() const { return sent_.load(); }        // lines handed on, numbered from 1
  int64_t Refused() const { return refused_.load(); }  // envelopes
  int64_t Waits() const { return waits_.load(); }      // offers that found no room in their time
  int PerEnvelope() const { return per_; }

 private:
  void Run() {
    agent::data::ZipBatch batch;
    pack::LogSinkPack line;
    line.From = pack::LogSinkPack::Origin::kWatchedFile;
    line.Category = "app";
    line.Time = 1;
    uint32_t noise = 1;
    for (bool last = false; !last;) {
      for (int i = 0; i < per_; i++) {
        line.Line = sent_.load() + i + 1;
        line.Content = "n=" + std::to_string(line.Line) + ";";
        while (line.Content.size() < 100) {
          noise = noise * 1103515245u + 12345u;
          line.Content += static_cast<char>('a' + (noise >> 16) % 26);
        }
        (void)batch.Append(line, INT64_MAX, INT64_MAX);
      }
      const std::shared_ptr<pack::ZipPack> env = batch.Take(1, INT64_MAX).Env;
      if (full_ == Full::kRefused) {
        // A refusal is counted by the send pipeline.
        if (!agent::data::SendFlush(env, true)) refused_.fetch_add(1);
        last = done_.load();
      } else if (!Offered(env, last)) {
        return;
      }
      sent_.fetch_add(per_);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }

  // Offers env until the send queue takes it; once the stream ends, it is the last, offered
  // flushed for a minute at most. False when the agent stops first.
  bool Offered(const std::shared_ptr<pack::ZipPack>& env, bool& last) {
    for (int tries = 0;; tries++) {
      last = done_.load();
      if (last && (!flush_last_.load() || tries > 600)) return false;
      if (agent::data::Offer(env, last, 100, [&] { return !last && done_.load(); })) return true;
      waits_.fetch_add(1);
    }
  }

  const int per_;
  const Full full_;
  std::atomic<bool> done_{false};
  std::atomic<bool> flush_last_{true};
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> waits_{0};
  std::thread thread_;  // last: starts once the rest is made
};

// Lines 1 to `total`: each arrived (in `copies`, by number) or is counted in `counted`, never
// both; and at most `twice` of them twice, none more often.
void ExpectEachLineOnce(const std::map<int64_t, int>& copies, int64_t counted, int64_t total,
                        int64_t twice) {
  EXPECT_EQ(static_cast<int64_t>(copies.size()) + counted, total);
  int64_t doubled = 0;
  for (const auto& [n, times] : copies) {
    EXPECT_TRUE(n >= 1 && n <= total) << n;
    EXPECT_LE(times, 2) << n;
    doubled += times - 1;
  }
  EXPECT_LE(doubled, twice);
}

// Where a line arrived on its connection before an older one: what went again behind newer lines.
int64_t StepsBack(const std::vector<ReceivedFrame>& frames) {
  std::map<int, int64_t> last;  // by connection
  int64_t steps = 0;
  for (const auto& f : frames) {
    const auto* l = dynamic_cast<const pack::LogSinkPack*>(f.pack.get());
    if (!f.in_zip || l == nullptr) continue;
    int64_t& before = last[f.connection];
    steps += l->Line < before;
    before = l->Line;
  }
  return steps;
}

// The send pipeline's waiting states, a reconnect, an outage and a full send queue, each met while
// watched-file lines flow (new packs all the time) by what a collector does: a reset, a close
// (also in the middle of a frame, or after reading what its side took, as one that restarts),
// the end of its stream while it reads on, a stall past tcp_so_send_timeout instead of a close, a
// slow link; and the stop. What the README promises holds in each: a line arrives once, twice
// only where an acknowledgement was on its way at a reset or a close, or is counted lost in
// lines, which for the watcher, waiting while the queue has no room, is never; what a lost
// connection had not delivered goes again ahead of later lines, but for what a closed collector
// had taken and not read, which goes again once its close is seen; and at a stop each line
// arrives or is counted, none that a connection open and read could take in the stop's time.
enum class Event {
  kReset,
  kCloseMidFrame,
  kCloseAfterReading,
  kHalfClose,  // ends its stream and reads on
  kStall,      // stops reading until the agent has given up on two connections, then reads on
  kSlowLink,   // reads a frame every 100 ms until the backlog waits in the send queue
};
enum class StopAt {
  kNone,
  kTheEvent,           // the agent stops at the last event; then the collector reads again
  kTheNextConnection,  // once the next connection is open after the last event, read at once
};
struct WaitCase {
  const char* name;
  Event event;
  LineStream::Full full;
  bool small_queue;  // the send queue holds far less than the backlog, which meets it full
  bool outage;       // the collector then refuses connections until the backlog met the queue
  StopAt stop;
  int times;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitingStateTest : public CollectorTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitingStateTest, EveryLineArrivesOnceOrIsCountedInLines) {
  const WaitCase& c = GetParam();
  std::string conf = "tcp_so_timeout=60000\n";
  if (c.small_queue) conf += "net_send_queue_max_bytes=1048576\n";  // the least it takes
  const bool backlog = c.small_queue || c.event == Event::kStall || c.event == Event::kSlowLink;
  if (c.event == Event::kStall || c.event == Event::kSlowLink) conf += "tcp_so_send_timeout=1000\n";
  // The watcher's envelopes go unflushed: the time sync flushes the writer, as the agent's own
  // flushed packs do.
  if (c.full == LineStream::Full::kWaits) conf += "time_sync_interval_ms=500\n";
  StandInCollector* col = ConnectedToSmallBuffer(conf);
  ASSERT_NE(col, nullptr);
  auto& meter = agent::counter::meter::GetInstanceMeterSelf();
  const int64_t dropped = meter.WatchlogDropped();
  // Where a backlog is to form, larger envelopes: it fills the sockets' buffers within seconds.
  LineStream stream(backlog ? 400 : 50, c.full);
  // Each frame is looked at once: the count runs under the collector's lock at every frame.
  std::map<int64_t, int> copies;
  size_t looked_at = 0;
  const auto count = [&](const std::vector<ReceivedFrame>& fs) {
    for (; looked_at < fs.size(); looked_at++) {
      const auto* l = dynamic_cast<const pack::LogSinkPack*>(fs[looked_at].pack.get());
      if (fs[looked_at].in_zip && l != nullptr) copies[l->Line]++;
    }
  };
  for (int i = 0; i < c.times; i++) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(Eventually([&] { return net::GetTcpSession().isOpen(); }));
    const size_t connections = Ours(*col).size();
    const int64_t refused = stream.Refused();
    const int64_t waits = stream.Waits();
    if (c.outage) col->SetMisbehaviour(Misbehaviour::kCloseOnAccept);
    switch (c.event) {
      case Event::kReset:
        EXPECT_EQ(col->CutConnections(support::Cut::kReset, kWait), 1u);
        break;
      case Event::kCloseMidFrame:
        EXPECT_EQ(col->CutConnections(support::Cut::kClose, kWait), 1u);
        break;
      case Event::kCloseAfterReading:
        EXPECT_EQ(col->CutConnections(support::Cut::kCloseAfterReading, kWait), 1u);
        break;
      case Event::kHalfClose:
        col->HalfCloseConnections();
        break;
      case Event::kStall:
        col->SetReading(false);
        // What the first connection's writer held went again on the second, which stalled too.
        EXPECT_TRUE(Eventually([&] { return Ours(*col).size() >= connections + 2; },
                               std::chrono::minutes(1)));
        break;
      case Event::kSlowLink:
        col->SetReadDelay(std::chrono::milliseconds(100));
        // Until the backlog waits in the send queue.
        EXPECT_TRUE(
            Eventually([&] { return net::GetTcpQueue()->Size() >= 8; }, std::chrono::minutes(1)));
        break;
    }
    if (c.small_queue) {
      // Until the backlog has outgrown the queue.
      EXPECT_TRUE(Eventually([&] { return stream.Refused() > refused || stream.Waits() > waits; },
                             std::chrono::minutes(1)));
    }
    if (c.stop != StopAt::kNone && i + 1 == c.times) {
      if (c.stop == StopAt::kTheNextConnection) {
        ASSERT_TRUE(Eventually(
            [&] { return Ours(*col).size() > connections && net::GetTcpSession().isOpen(); }));
      }
      stream.Stop(false);
      net::StopNet();
    }
    col->SetMisbehaviour(Misbehaviour::kNone);
    col->SetReading(true);
    col->SetReadDelay(std::chrono::microseconds(0));
  }
  stream.Stop();
  const int64_t total = stream.Sent();
  // Once the stream has drained, each line has arrived or is counted.
  ASSERT_TRUE(col->WaitWhileArriving(
      [&](const std::vector<ReceivedFrame>& fs) {
        count(fs);
        return static_cast<int64_t>(copies.size()) + meter.WatchlogDropped() - dropped >= total;
      },
      std::chrono::seconds(15), std::chrono::minutes(3)))
      << copies.size() << " of " << total << " lines, " << meter.WatchlogDropped() - dropped
      << " counted";
  copies.clear();
  looked_at = 0;
  const std::vector<ReceivedFrame> frames = col->Received();
  count(frames);
  const int64_t counted = meter.WatchlogDropped() - dropped;
  // A stop on the next connection takes a collector that ended its stream and reads on for
  // closed: it resets that connection, as a collector's reset does, and sends again what it left.
  const bool reset_at_stop = c.event == Event::kHalfClose && c.stop == StopAt::kTheNextConnection;
  const bool cut = c.event == Event::kReset || c.event == Event::kCloseMidFrame || reset_at_stop;
  ExpectEachLineOnce(copies, counted, total, cut ? int64_t{c.times} * 2 * stream.PerEnvelope() : 0);
  if (c.full == LineStream::Full::kRefused && c.small_queue) {
    EXPECT_GE(counted, stream.Refused() * stream.PerEnvelope());
    EXPECT_GT(counted, 0);
  } else if (c.stop != StopAt::kTheEvent) {
    EXPECT_EQ(counted, 0);
  }
  const bool closed =
      c.event == Event::kCloseMidFrame || c.event == Event::kCloseAfterReading || reset_at_stop;
  EXPECT_LE(StepsBack(frames), closed ? 2 * c.times : 0);
  for (const auto& f : frames) EXPECT_TRUE(f.error.empty()) << f.error;
}

using Full = LineStream::Full;
INSTANTIATE_TEST_SUITE_P(
    States, WaitingStateTest,
    ::testing::Values(
        // A reconnect, the queue roomy.
        WaitCase{"Resets", Event::kReset, Full::kRefused, false, false, StopAt::kNone, 6},
        WaitCase{"ClosesMidFrame", Event::kCloseMidFrame, Full::kRefused, false, false,
                 StopAt::kNone, 6},
        WaitCase{"ClosesAfterReading", Event::kCloseAfterReading, Full::kRefused, false, false,
                 StopAt::kNone, 6},
        WaitCase{"EndsItsStreamAndReadsOn", Event::kHalfClose, Full::kRefused, false, false,
                 StopAt::kNone, 3},
        WaitCase{"StallsPastTheSendTimeOut", Event::kStall, Full::kRefused, false, false,
                 StopAt::kNone, 2},
        WaitCase{"SlowLink", Event::kSlowLink, Full::kRefused, false, false, StopAt::kNone, 2},
        // An outage: the queue fills, and refuses or holds the watcher back.
        WaitCase{"ResetsWithASmallSendQueue", Event::kReset, Full::kRefused, true, true,
                 StopAt::kNone, 6},
        WaitCase{"ResetsIntoAnOutageWhileTheWatcherWaits", Event::kReset, Full::kWaits, true, true,
                 StopAt::kNone, 3},
        WaitCase{"RestartsIntoAnOutageWhileTheWatcherWaits", Event::kCloseAfterReading,
                 Full::kWaits, true, true, StopAt::kNone, 3},
        // A full queue without an outage.
        WaitCase{"StallsPastTheSendTimeOutWhileTheWatcherWaits", Event::kStall, Full::kWaits, true,
                 false, StopAt::kNone, 2},
        WaitCase{"SlowLinkWhileTheWatcherWaits", Event::kSlowLink, Full::kWaits, true, false,
                 StopAt::kNone, 2},
        // The stop in each, and on the next connection while the lost one is looked at.
        WaitCase{"StopInAnOutage", Event::kCloseAfterReading, Full::kWaits, true, true,
                 StopAt::kTheEvent, 1},
        WaitCase{"StopInAStall", Event::kStall, Full::kWaits, true, false, StopAt::kTheEvent, 1},
        WaitCase{"StopWhileAClosedConnectionIsLookedAt", Event::kCloseAfterReading, Full::kWaits,
                 false, false, StopAt::kTheEvent, 1},
        WaitCase{"StopOnTheNextConnectionWhileTheClosedOneIsLookedAt", Event::kCloseAfterReading,
                 Full::kWaits, false, false, StopAt::kTheNextConnection, 1},
        WaitCase{"StopOnTheNextConnectionWhileOneThatEndedItsStreamReadsOn", Event::kHalfClose,
                 Full::kWaits, false, false, StopAt::kTheNextConnection, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The stand-in collector as a process of its own (kx_standin_collector) on a loopback port, whose
// printed lines name the watched-file lines it received.
class CollectorProcess {
 public:
  // Starts it on `port`, 0 for a free one, with the options of CollectorTest::Options(128).
  CollectorProcess(uint16_t port, const std::vector<uint8_t>& key, std::map<int64_t, int>& copies,
                   std::mutex& mu)
      : group_(Limits()), copies_(copies), mu_(mu) {
    namespace process = korvex::baselib::util::cmdutil::process;
    int out[2];
    std::string err;
    if (!process::MakePipe(out, &err)) {
      ADD_FAILURE() << err;
      return;
    }
    const std::vector<std::string> args = {KX_STANDIN_BINARY,
                                           "--port",
                                           std::to_string(port),
                                           "--pcode",
                                           "4711",
                                           "--key",
                                           support::ToHex(key),
                                           "--receive-buffer",
                                           "65536"};
    pid_ = group_.Spawn(KX_STANDIN_BINARY, args, {.Out = out[1]}, &err).value_or(0);
    ::close(out[1]);
    if (pid_ == 0) {
      ::close(out[0]);
      ADD_FAILURE() << err;
      return;
    }
    reader_ = std::thread([this, fd = out[0]] {
      (void)group_.Read({fd}, process::Limits::kNoDeadline,
                        [this](size_t, std::span<const uint8_t> b) {
                          Take(b);
                          return true;
                        });
      std::lock_guard lock(mu_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~CollectorProcess() { Stop(); }

  // The port it listens on, once it says so; 0 when it does not within the time.
  uint16_t Port() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kWait, [&] { return port_ != 0 || ended_; });
    return port_;
  }
  // Ends it as a collector that restarts (SIGTERM: at the next frame) and waits until it has.
  void Stop() { End(SIGTERM); }
  // Ends it at once (SIGKILL) and waits until it has.
  void Kill() { End(SIGKILL); }

 private:
  void End(int sig) {
    if (pid_ != 0 && !ended_by_) {
      (void)::kill(pid_, sig);
      ended_by_ = sig;
    }
    if (reader_.joinable()) reader_.join();
    const std::string status = group_.Reap();
    if (ended_by_ == SIGTERM) {
      EXPECT_EQ(status, "");
    }
  }

  static korvex::baselib::util::cmdutil::process::Limits Limits() {
    korvex::baselib::util::cmdutil::process::Limits l;
    l.Deadline = l.kNoDeadline;
    return l;
  }

  // Whole lines: "listening on 127.0.0.1:PORT ..." once, and one per received pack.
  void Take(std::span<const uint8_t> bytes) {
    text_.append(bytes.begin(), bytes.end());
    static const std::regex listening(R"(^listening on [0-9.]+:(\d+) )");
    static const std::regex line(R"(LogSinkPack category=app "n=(\d+);)");
    std::lock_guard lock(mu_);
    for (size_t end; (end = text_.find('\n')) != std::string::npos; text_.erase(0, end + 1)) {
      const std::string one = text_.substr(0, end);
      std::smatch m;
      if (std::regex_search(one, m, line)) {
        copies_[std::stoll(m[1])]++;
      } else if (std::regex_search(one, m, listening)) {
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
      }
    }
    changed_.notify_all();
  }

  korvex::baselib::util::cmdutil::process::Group group_;
  pid_t pid_ = 0;
  int ended_by_ = 0;  // the signal sent
  std::string text_;  // on the reader thread: output not yet a whole line
  std::map<int64_t, int>& copies_;
  std::mutex& mu_;  // guards copies_ and what follows
  std::condition_variable changed_;
  uint16_t port_ = 0;
  bool ended_ = false;
  std::thread reader_;  // last: starts once the rest is made
};

// A collector whose process ends as one that restarts does (it stops reading, ends its
// connections, reads what its side took, exits) and starts again on its port, twice while
// lines flow: every line arrives at one of its runs and none is counted lost.
TEST_F(CollectorTest, EveryLineArrivesThroughACollectorThatRestarts) {
  const std::vector<uint8_t> key = Options(128).master_key;
  std::mutex mu;
  std::map<int64_t, int> copies;  // guarded by mu
  auto run = std::make_unique<CollectorProcess>(0, key, copies, mu);
  const uint16_t port = run->Port();
  ASSERT_NE(port, 0);
  Configure(StandInCollector::EncodeAccessKey(4711, key), "127.0.0.1", port, 128);
  ASSERT_TRUE(StartNetWithin());
  auto& meter = agent::counter::meter::GetInstanceMeterSelf();
  const int64_t dropped = meter.WatchlogDropped();
  LineStream stream(50, LineStream::Full::kRefused);
  constexpr int kRestarts = 2;
  for (int i = 0; i < kRestarts; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(Eventually([&] { return net::GetTcpSession().isOpen(); })) << "restart " << i;
    run.reset();  // its Stop
    run = std::make_unique<CollectorProcess>(port, key, copies, mu);
    ASSERT_EQ(run->Port(), port) << "restart " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stream.Stop();
  const int64_t total = stream.Sent();
  const auto all = [&] {
    std::lock_guard lock(mu);
    return static_cast<int64_t>(copies.size()) + meter.WatchlogDropped() - dropped >= total;
  };
  // Handed back, a cut's lines go again on the next connection.
  EXPECT_TRUE(Eventually(all, std::chrono::seconds(30)));
  run->Kill();
  std::lock_guard lock(mu);
  ExpectEachLineOnce(copies, meter.WatchlogDropped() - dropped, total,
                     int64_t{kRestarts} * 2 * stream.PerEnvelope());
  EXPECT_EQ(meter.WatchlogDropped() - dropped, 0);
}

// A collector that stops reading while the agent's frames wait in its writer: the flush that runs
// into the send time-out, a time sync's or a flushed pack's, loses nothing, and once the
// collector reads again every pack arrives once, from the old connection or the next. A flushed
// pack's frame was the writer's before its flush failed: the sender goes on with the next.
struct FailedFlushCase {
  const char* name;
  bool packs_flushed;  // else only the time syncs flush
};
void PrintTo(const FailedFlushCase& c, std::ostream* os) { *os << c.name; }

class FailedFlushTest : public CollectorTest,
                        public ::testing::WithParamInterface<FailedFlushCase> {};

TEST_P(FailedFlushTest, LosesNothing) {
  const FailedFlushCase& c = GetParam();
  StandInCollector* col =
      ConnectedToSmallBuffer(std::string("tcp_so_send_timeout=1000\n") +
                             (c.packs_flushed ? "" : "time_sync_interval_ms=100\n"));
  ASSERT_NE(col, nullptr);
  auto& meter = agent::counter::meter::GetInstanceMeterSelf();
  const int64_t dropped = meter.SendDropped();
  col->SetReading(false);
  int64_t n = 0;
  // Packs until a flush has run into the time-out and the agent has reconnected.
  ASSERT_TRUE(Eventually(
      [&] {
        auto p = Numbered(++n);
        p->PutString("body", std::string(16 << 10, 'b'));
        EXPECT_TRUE(net::SendProfile(net::NET_SECURE_HIDE, std::move(p), c.packs_flushed));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return Ours(*col).size() >= 2;
      },
      std::chrono::seconds(20)));
  col->SetReading(true);
  agent::data::SendFlush(Numbered(++n), true);
  std::map<int64_t, int> copies;
  ASSERT_TRUE(EveryNumberArrives(*col, n, copies))
      << copies.size() << " of " << n << ", " << meter.SendDropped() - dropped << " dropped";
  for (const auto& [k, times] : copies) EXPECT_EQ(times, 1) << k;
  EXPECT_EQ(meter.SendDropped() - dropped, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedFlushTest,
                         ::testing::Values(FailedFlushCase{"TimeSync", false},
                                           FailedFlushCase{"FlushedPack", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectorTest, CypherLevelChangeLeadsToANewHandshake) {
  StandInCollector* col = Connected(128);
  ASSERT_NE(col, nullptr);
  agent::data::SendFlush(Numbered(1), true);
  ASSERT_TRUE(col->WaitFor([](const auto& fs) { return Find(fs, 1) != nullptr; }, kWait));

  col->SetCypherLevel(256);
  Configure(col->AccessKey(), col->Address(), col->Port(), 256);
  ASSERT_TRUE(Eventually([] { return agent::config::GetConfig()->CypherLevel == 256; }));
  // The element in hand at the change is lost; keep sending until one arrives at 256.
  int64_t n = 100;
  ASSERT_TRUE(Eventually([&] {
    agent::data::SendFlush(Numbered(++n), true);
    return col->WaitFor(
        [](const auto& fs) {
          for (const auto& f : fs) {
            if (NumberOf(f) > 100 && f.connection > 1) return true;
          }
          return false;
        },
        std::chrono::milliseconds(200));
  }));
  const auto infos = Ours(*col);
  ASSERT_GE(infos.size(), 2u);
  EXPECT_EQ(infos.back().key_word, 0x01200000u);
  for (const auto& f : col->Received()) {
    if (NumberOf(f) > 100) {
      EXPECT_TRUE(f.error.empty()) << f.error;
      EXPECT_GT(f.connection, 1);
    }
  }
}

TEST_F(CollectorTest, ReloadedQueueSizeAndNameResetReachTheRunningSession) {
  StandInCollector* col = Connected(128);
  ASSERT_NE(col, nullptr);
  EXPECT_EQ(net::GetTcpQueue()->GetCapacity1(), 512);
  Configure(col->AccessKey(), col->Address(), col->Port(), 128,
            "net_send_queue1_size=10\nkorvex_name_reset=1\n");
  // The observer applies the size; the keeper closes on the name reset and reconnects.
  EXPECT_TRUE(Eventually([] { return net::GetTcpQueue()->GetCapacity1() == 10; }));
  EXPECT_TRUE(Eventually([&] { return Ours(*col).size() >= 2 && net::GetTcpSession().isOpen(); }));
}

TEST_F(CollectorTest, OversizePayloadIsSentAndFollowedByOneNotice) {
  StandInCollector* col = Connected(128, "net_send_max_bytes=64\n");
  ASSERT_NE(col, nullptr);
  auto big = Numbered(1);
  big->PutString("body", std::string(200, 'x'));
  agent::data::SendFlush(big, true);
  const auto is_notice = [](const ReceivedFrame& f) {
    auto* sink = dynamic_cast<pack::LogSinkPack*>(f.pack.get());
    return sink != nullptr && sink->Category == "#KorvexSys";
  };
  ASSERT_TRUE(col->WaitFor(
      [&](const auto& fs) { return std::any_of(fs.begin(), fs.end(), is_notice); }, kWait));
  // A notice longer than the limit raises no further notice: the marker comes next.
  agent::data::SendFlush(Numbered(2), true);
  ASSERT_TRUE(col->WaitFor([](const auto& fs) { return Find(fs, 2) != nullptr; }, kWait));
  const auto frames = col->Received();
  const ReceivedFrame* sent = Find(frames, 1);
  ASSERT_NE(sent, nullptr);
  EXPECT_TRUE(sent->error.empty()) << sent->error;
  std::vector<const ReceivedFrame*> notices;
  for (const auto& f : frames) {
    if (is_notice(f)) notices.push_back(&f);
  }
  ASSERT_EQ(notices.size(), 1u);
  const auto& sink = dynamic_cast<pack::LogSinkPack&>(*notices[0]->pack);
  EXPECT_EQ(notices[0]->flag, 2);
  EXPECT_EQ(sink.Content, "Too big data: " + std::to_string(sent->payload_size));
  EXPECT_EQ(sink.Tags.GetString("title"), "NEW_OVERFLOW");
  EXPECT_EQ(sink.Tags.GetLong("level"), 30);
  EXPECT_EQ(sink.Tags.GetLong("status"), 1);
  EXPECT_TRUE(notices[0]->error.empty()) << notices[0]->error;
}

// Whatever road a pack takes to the collector, it carries the agent's project code and object
// id once the handshake has made them known; the oversize notice, which the session raises on
// its own, once carried zeros.
TEST_F(CollectorTest, EveryPackAfterTheHandshakeCarriesTheIdentity) {
  StandInCollector* col = Connected(128, "net_send_max_bytes=64\n");
  ASSERT_NE(col, nullptr);
  const auto numbered = [](int64_t n, size_t body) {
    auto p = Numbered(n);
    p->PutString("body", std::string(body, 'x'));
    return p;
  };
  agent::data::Send(numbered(1, 0));
  agent::data::SendFlush(numbered(2, 200), true);  // raises the oversize notice
  agent::data::SendProfile(numbered(3, 0));
  agent::data::SendHide(numbered(4, 0));
  agent::data::SendSecureFlush(numbered(5, 0), true);
  auto event = std::make_shared<pack::EventPack>();
  event->Title = "identity";
  agent::data::SendEvent(event);
  agent::data::SendTagCount(std::make_shared<pack::TagCountPack>(), true);
  agent::data::SendFlush(numbered(6, 0), true);
  const auto is_notice = [](const ReceivedFrame& f) {
    auto* sink = dynamic_cast<pack::LogSinkPack*>(f.pack.get());
    return sink != nullptr && sink->Category == "#KorvexSys";
  };
  ASSERT_TRUE(col->WaitFor(
      [&](const auto& fs) {
        int numbered_seen = 0;
        bool notice = false, event_seen = false, tag = false;
        for (const auto& f : fs) {
          numbered_seen += NumberOf(f) > 0;
          notice |= is_notice(f);
          event_seen |= dynamic_cast<pack::EventPack*>(f.pack.get()) != nullptr;
          tag |= dynamic_cast<pack::TagCountPack*>(f.pack.get()) != nullptr;
        }
        return numbered_seen == 6 && notice && event_seen && tag;
      },
      kWait));
  const int32_t oid = agent::secure::GetSecurityMaster().OID();
  ASSERT_NE(oid, 0);
  for (const auto& f : col->Received()) {
    if (f.pack == nullptr) continue;  // time sync
    SCOPED_TRACE(pack::GetPackTypeString(f.pack->GetPackType()));
    auto* header = dynamic_cast<pack::AbstractPack*>(f.pack.get());
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->Pcode, 4711);
    EXPECT_EQ(header->Oid, oid);
    EXPECT_EQ(f.pcode, 4711);
    EXPECT_EQ(f.oid, oid);
  }
}

// The sender takes the queue in batches and writes each batch's frames as one run: a burst of
// plain, hidden and enciphered packs of growing sizes arrives whole, in order, on one connection.
TEST_F(CollectorTest, BurstArrivesWholeAndInOrderWithEachFlagsProtection) {
  StandInCollector* col = Connected(128);
  ASSERT_NE(col, nullptr);
  constexpr int64_t kPacks = 300;
  for (int64_t n = 1; n <= kPacks; n++) {
    auto p = Numbered(n);
    p->PutString("body", std::string(static_cast<size_t>(n), 'x'));
    ASSERT_TRUE(net::Send(static_cast<uint8_t>(n % 3), std::move(p), n == kPacks));
  }
  ASSERT_TRUE(col->WaitFor([](const auto& fs) { return Find(fs, kPacks) != nullptr; }, kWait));
  std::vector<int64_t> order;
  int connection = 0;
  for (const auto& f : col->Received()) {
    const int64_t n = NumberOf(f);
    if (n < 0) continue;
    SCOPED_TRACE(n);
    EXPECT_TRUE(f.error.empty()) << f.error;
    EXPECT_EQ(f.flag, n % 3);
    if (connection == 0) connection = f.connection;
    EXPECT_EQ(f.connection, connection);
    order.push_back(n);
  }
  std::vector<int64_t> want(kPacks);
  for (int64_t n = 1; n <= kPacks; n++) want[static_cast<size_t>(n - 1)] = n;
  EXPECT_EQ(order, want);
}

// The profile zip thread compresses its envelopes on a second thread: under a producer that
// outruns it, the packs it took arrive zipped in the order they were given, and every pack is
// either in an envelope or counted as sent alone.
TEST_F(CollectorTest, ProfileEnvelopesArriveInTheirPacksOrderUnderLoad) {
  // One sender thread, so that the order at the collector is the order of send queue 2.
  StandInCollector* col =
      Connected(128, "profile_zip_max_buffer_size=2048\nqueue_tcp_sender_thread_count=1\n");
  ASSERT_NE(col, nullptr);
  // Each envelope flushed, so that the last one needs no later pack to leave the writer.
  struct FlushingSink : agent::data::PackSink {
    void SendZip(agent::data::PackPtr pack) override {
      (void)net::SendProfile(net::NET_NORMAL, std::move(pack), true);
    }
  } sink;
  agent::data::ZipPackThread zip(agent::data::ZipPackThread::DefaultHooks(sink),
                                 agent::data::ZipPackThread::Kind::kProfile);
  zip.Start();
  constexpr int64_t kPacks = 5000;
  std::vector<std::shared_ptr<pack::Pack>> burst;
  for (int64_t n = 1; n <= kPacks; n++) {
    auto p = Numbered(n);
    p->PutString("body", std::string(static_cast<size_t>(n % 97), 'x'));
    burst.push_back(std::move(p));
    if (burst.size() == 64 || n == kPacks) {
      zip.AddAll(burst);
      burst.clear();
    }
  }
  const int64_t zipped = kPacks - zip.NoZipSent();
  ASSERT_GT(zipped, 0);
  const auto count = [](const std::vector<ReceivedFrame>& fs, size_t from = 0) {
    int64_t in_zip = 0;
    for (size_t i = from; i < fs.size(); i++) in_zip += fs[i].in_zip && NumberOf(fs[i]) > 0;
    return in_zip;
  };
  // The wait looks at each frame once: it runs under the collector's lock at every frame, and a
  // count from the start each time held the collector's reader back for seconds under a sanitizer.
  size_t looked_at = 0;
  int64_t arrived = 0;
  ASSERT_TRUE(col->WaitWhileArriving(
      [&](const auto& fs) {
        arrived += count(fs, looked_at);
        looked_at = fs.size();
        return arrived >= zipped;
      },
      kWait, std::chrono::minutes(3)))
      << arrived << " of " << zipped;
  int64_t last = 0;
  int64_t envelopes = 0;
  std::set<int64_t> seen;
  for (const auto& f : col->Received()) {
    if (f.pack != nullptr && f.pack->GetPackType() == pack::PACK_ZIP) {
      EXPECT_TRUE(f.error.empty()) << f.error;
      EXPECT_EQ(f.flag, 0);
      envelopes++;
    }
    const int64_t n = NumberOf(f);
    if (n < 0) continue;
    EXPECT_TRUE(seen.insert(n).second) << n << " twice";
    if (!f.in_zip) continue;
    EXPECT_GT(n, last) << "after " << last;
    last = n;
  }
  EXPECT_GT(envelopes, 10);
  EXPECT_EQ(count(col->Received()), zipped);
  zip.Stop();
  zip.Join();
}

// Closes from another thread while senders write and the receiver reads: every frame the
// collector gets is whole, and the session comes back each time.
TEST_F(CollectorTest, CloseRacingWithWritersAndReaders) {
  StandInCollector* col = Connected(128, "encrypt_level=2\n");
  ASSERT_NE(col, nullptr);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int64_t n = 1000; !done.load(); n++) {
      agent::data::SendFlush(Numbered(n), true);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread commands([&] {
    pack::ParamPack cmd;
    cmd.PutString("cmd", "x");
    while (!done.load()) {
      (void)col->SendCommand(cmd, 2);
      (void)net::GetRecvBuffer()->GetNoWait();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(Eventually([] { return net::GetTcpSession().isOpen(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    net::GetTcpSession().Close();
  }
  ASSERT_TRUE(Eventually([] { return net::GetTcpSession().isOpen(); }));
  done.store(true);
  writer.join();
  commands.join();
  // The writer may have filled queue 1; the marker must not be refused.
  ASSERT_TRUE(Eventually([] { return net::GetTcpQueue()->Size() == 0; }));
  agent::data::SendFlush(Numbered(1), true);
  ASSERT_TRUE(col->WaitFor([](const auto& fs) { return Find(fs, 1) != nullptr; }, kWait));
  EXPECT_GE(Ours(*col).size(), 10u);
  for (const auto& f : col->Received()) {
    EXPECT_TRUE(f.error.empty()) << f.error;
  }
}

}  // namespace
}  // namespace korvex::test::integration
