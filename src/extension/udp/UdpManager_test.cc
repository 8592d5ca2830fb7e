#include "extension/udp/UdpManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/counter/meter/meter.h"
#include "agent/trace/MissingProfileCollector.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/trace_dispatch_testing.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/value/MapValue.h"
#include "extension/extension.h"
#include "test/support/Fuzz.h"
#include "test/support/ProbeSimulator.h"

namespace korvex::extension::udp {
namespace {

namespace trace = korvex::agent::trace;
namespace pack = korvex::baselib::lang::pack;
using Bytes = std::vector<uint8_t>;
using korvex::test::support::ProbeSimulator;
using namespace std::chrono_literals;

// A frame as the probes write it: type, version and body length big-endian, then the body.
Bytes Frame(uint8_t type, int32_t len, const Bytes& body, int32_t ver = 50100) {
  Bytes b = {type};
  for (int32_t v : {ver, len}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  }
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes Frame(uint8_t type, const Bytes& body) {
  return Frame(type, static_cast<int32_t>(body.size()), body);
}
// A body of n bytes beginning with the transaction id.
Bytes TxBody(int64_t txid, size_t n = 8) {
  Bytes b(n < 8 ? 8 : n, 0);
  for (int i = 0; i < 8; i++)
    b[i] = static_cast<uint8_t>(static_cast<uint64_t>(txid) >> (56 - 8 * i));
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A short text: signed 16-bit length, then the bytes.
Bytes Txt(const std::string& s) {
  Bytes b(2 + s.size());
  b[0] = static_cast<uint8_t>(s.size() >> 8);
  b[1] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 2);
  return b;
}

// Start, SQL and end frames of a transaction, each its own datagram.
struct TxFrames {
  Bytes start, sql, end;
};
TxFrames Tx(int64_t txid) {
  ProbeSimulator sim({.Version = 50100, .Steps = 1, .Spread = ProbeSimulator::Mode::kSplit});
  auto d = sim.Transaction(txid);
  return {d.at(0), d.at(1), d.at(2)};
}

class UdpManagerTest : public trace::tracetest::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    while (ActiveStatsChan().TryReceive()) {
    }
  }
  void Process(const Bytes& d) { manager_.Process(d, *korvex::agent::config::GetConfig()); }
  // The transactions ended so far, by id.
  std::map<int64_t, std::shared_ptr<trace::TraceContext>> EndedAll() {
    std::map<int64_t, std::shared_ptr<trace::TraceContext>> out;
    while (auto c = Ended()) out[c->Txid] = c;
    return out;
  }

  UdpManager manager_{{.Sink = &sink_, .Missing = nullptr}};
};

TEST_F(UdpManagerTest, SplitsEveryDatagramAndStopsAtTheFirstBrokenFrame) {
  const TxFrames t = Tx(1);
  Bytes end_long = t.end;  // its length one byte past the datagram's end
  end_long[8]++;
  struct Case {
    const char* name;
    Bytes datagram;
    bool running;  // transaction 1 still open
    bool ended;
  } cases[] = {
      {"whole transaction", Cat({t.start, t.sql, t.end}), false, true},
      {"empty", {}, false, false},
      {"one byte", {1}, false, false},
      {"sixteen bytes", Bytes(16, 1), false, false},
      {"short tail after a pack", Cat({t.start, Bytes(16, 0xff)}), true, false},
      {"length past the end", Cat({t.start, t.sql, end_long}), true, false},
      {"negative length", Cat({t.start, Frame(255, -1, TxBody(1, 40)), t.end}), true, false},
      {"huge length", Cat({t.start, Frame(255, 0x7fffffff, TxBody(1, 40)), t.end}), true, false},
      {"reserved and unknown types skipped",
       Cat({t.start, Frame(0, TxBody(1)), Frame(3, TxBody(1, 30)), Frame(230, TxBody(1)),
            Frame(99, TxBody(1, 12)), t.end}),
       false, true},
      {"undecodable bodies skipped",
       Cat({t.start, Frame(4, TxBody(1)), Frame(39, TxBody(1, 9)), Frame(30, TxBody(1, 9)),
            Frame(40, Txt("x")), Frame(244, TxBody(1, 20)), t.end}),
       false, true},
  };
  for (const Case& c : cases) {
    // Routed as it comes, and decoded ahead in a batch then routed.
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? ", decoded ahead" : ""));
      Reset();
      if (ahead) {
        DecodedBatch batch;
        const auto conf = korvex::agent::config::GetConfig();
        // A datagram before it in the batch, never routed: only the case's own packs are.
        UdpManager::Prepare(t.start, *conf, batch);
        UdpManager::Prepare(c.datagram, *conf, batch);
        ASSERT_EQ(batch.Size(), 2u);
        manager_.Process(c.datagram, batch, 1, *conf);
      } else {
        Process(c.datagram);
      }
      EXPECT_EQ(trace::ContainsTxid(1), c.running);
      EXPECT_EQ(EndedAll().count(1), c.ended ? 1u : 0u);
    }
  }
}

TEST_F(UdpManagerTest, DatagramsDecodedAheadWhileSwitchedOffAreRoutedOnceSwitchedOn) {
  const TxFrames t = Tx(3);
  const Bytes d = Cat({t.start, t.sql, t.end});
  DecodedBatch batch;
  Conf("transaction_enabled=false\n");
  UdpManager::Prepare(d, *korvex::agent::config::GetConfig(), batch);
  Conf("transaction_enabled=true\n");
  manager_.Process(d, batch, 0, *korvex::agent::config::GetConfig());
  auto ended = EndedAll();
  ASSERT_EQ(ended.count(3), 1u);
  EXPECT_EQ(ended[3]->SqlCount, 1);

  // Decoded while on, switched off before routing: nothing is routed, the packs go back.
  const TxFrames u = Tx(4);
  const Bytes e = Cat({u.start, u.end});
  batch.Clear();
  UdpManager::Prepare(e, *korvex::agent::config::GetConfig(), batch);
  Conf("transaction_enabled=false\n");
  manager_.Process(e, batch, 0, *korvex::agent::config::GetConfig());
  EXPECT_FALSE(trace::ContainsTxid(4));
  EXPECT_TRUE(EndedAll().empty());
}

TEST_F(UdpManagerTest, TransactionSwitchOffRoutesNothingNotEvenAnswers) {
  Conf("transaction_enabled=false\n");
  const TxFrames t = Tx(2);
  Process(Cat({t.start, t.end, Frame(41, Txt("1,2,3,4,5"))}));
  EXPECT_FALSE(trace::ContainsTxid(2));
  EXPECT_TRUE(EndedAll().empty());
  EXPECT_FALSE(ActiveStatsChan().TryReceive());
}

TEST_F(UdpManagerTest, StepsAndEndBeforeTheStartAreParkedThenReplayedInOrder) {
  // On the heap: ThreadSanitizer would take its mutexes for those of an intake an earlier test
  // made on the stack where it stands, and the dispatch lock taken with each in turn for a cycle.
  auto collector = std::make_unique<trace::MissingProfileCollector>(
      trace::MissingProfileCollector::Options{.Put = [](auto& p) { trace::TxPut(p); }});
  trace::MissingProfileCollector& missing = *collector;
  missing.Start();
  UdpManager manager({.Sink = &sink_, .Missing = &missing});
  const auto conf = korvex::agent::config::GetConfig();
  const TxFrames t = Tx(7);
  manager.Process(t.sql, *conf);
  manager.Process(t.end, *conf);
  EXPECT_TRUE(missing.ContainsTxid(7));
  EXPECT_TRUE(EndedAll().empty());
  manager.Process(t.start, *conf);
  std::shared_ptr<trace::TraceContext> ended;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ended == nullptr && std::chrono::steady_clock::now() < deadline) {
    ended = Ended();
    if (ended == nullptr) std::this_thread::sleep_for(2ms);
  }
  missing.Stop();
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->Txid, 7);
  EXPECT_EQ(ended->SqlCount, 1);
  EXPECT_FALSE(missing.ContainsTxid(7));
}

// The transaction packs of a datagram are dispatched under one take of the dispatch lock; a stack
// answer among them takes that lock itself, so it is let go before the answer is routed.
TEST_F(UdpManagerTest, StackAnswerAmongTransactionPacksTakesTheLockItself) {
  const TxFrames t = Tx(9);
  const Bytes d = Cat({t.start, Frame(40, Txt("x, 9, at Main.run")), t.sql, t.end});
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "decoded ahead" : "as it comes");
    Reset();
    auto routed = std::make_shared<std::promise<void>>();
    std::future<void> done = routed->get_future();
    // Detached: a routing that waits for its own lock never returns, and the test fails
    // instead of hanging.
    std::thread([this, d, ahead, routed] {
      const auto conf = korvex::agent::config::GetConfig();
      if (ahead) {
        DecodedBatch batch;
        UdpManager::Prepare(d, *conf, batch);
        manager_.Process(d, batch, 0, *conf);
      } else {
        manager_.Process(d, *conf);
      }
      routed->set_value();
    }).detach();
    ASSERT_TRUE(done.wait_for(10s) == std::future_status::ready)
        << "the routing waits for the dispatch lock it holds";
    auto ended = EndedAll();
    ASSERT_EQ(ended.count(9), 1u);
    EXPECT_EQ(ended[9]->ProfileActive, 1);  // the answer found its running transaction
    EXPECT_EQ(ended[9]->SqlCount, 1);
  }
}

// The overflow queue passes on only end packs; what the others carried is lost and counted: a
// transaction begun (by a start or a start-end pack) as one, a relayed pack as one.
TEST_F(UdpManagerTest, OverflowQueuePassesOnlyEndPacks) {
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  const int64_t profiles = meter.ProfileDropped(), sends = meter.SendDropped();
  const TxFrames t = Tx(3);
  manager_.ProcessTxEnd(t.start);
  EXPECT_FALSE(trace::ContainsTxid(3));
  EXPECT_EQ(meter.ProfileDropped(), profiles + 1);
  Process(t.start);
  manager_.ProcessTxEnd(Cat({t.sql, Bytes(5, 0), t.end}));  // the short tail ends it
  EXPECT_TRUE(trace::ContainsTxid(3));
  manager_.ProcessTxEnd(Cat({t.sql, t.end}));
  auto ended = EndedAll();
  ASSERT_EQ(ended.count(3), 1u);
  EXPECT_EQ(ended[3]->SqlCount, 0);
  EXPECT_EQ(meter.ProfileDropped(), profiles + 1);

  pack::ParamPack param;
  param.Id = 77;
  const std::vector<uint8_t> start_end = Frame(254, Bytes(40, 0));
  manager_.ProcessTxEnd(Cat({start_end, Tx(4).start, Frame(244, pack::ToBytesPack(param))}));
  EXPECT_EQ(meter.ProfileDropped(), profiles + 3);
  EXPECT_EQ(meter.SendDropped(), sends + 1);
  EXPECT_TRUE(sink_.Packs().empty());
}

TEST_F(UdpManagerTest, ActiveStatsAnswersReachTheChannelWhichNeverBlocks) {
  const auto stats = [](const std::string& text) { return Frame(41, Txt(text)); };
  Process(Cat({stats("1,2,3,4"), stats("1,2,3,4,5,6"), stats("7,x,-1,40000,5")}));
  auto got = ActiveStatsChan().TryReceive();
  ASSERT_TRUE(got);
  // Each figure a 32-bit decimal kept to 16 bits; a bad one 0.
  EXPECT_EQ(*got, (ActiveStats{7, 0, -1, static_cast<int16_t>(40000), 5}));
  EXPECT_FALSE(ActiveStatsChan().TryReceive());

  for (int i = 0; i < 101; i++) Process(stats("1,1,1,1,1"));
  EXPECT_EQ(ActiveStatsChan().Size(), 100u);
}

TEST_F(UdpManagerTest, RelayedPacksGoToTheSendPipeline) {
  pack::TagCountPack tag;
  tag.Category = "app_metric";
  tag.Put("value", int64_t{5});
  pack::ParamPack param;
  param.Id = 77;
  Process(Cat({Frame(244, pack::ToBytesPack(tag)), Frame(244, pack::ToBytesPack(param))}));
  const auto sent = sink_.Packs();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].pack->GetPackType(), pack::TAG_COUNT);
  EXPECT_FALSE(sent[0].flush);
  EXPECT_EQ(static_cast<pack::TagCountPack&>(*sent[0].pack).Category, "app_metric");
  EXPECT_EQ(sent[1].pack->GetPackType(), pack::PACK_PARAMETER);
  EXPECT_EQ(static_cast<pack::ParamPack&>(*sent[1].pack).Id, 77);
}

TEST(RawAnswersTest, ParameterAnswers) {
  struct Case {
    const char* name;
    Bytes body;
    int32_t id;
    int64_t response;
    std::map<std::string, std::string> modules;  // for Id 101
  } cases[] = {
      {"modules",
       Cat({Txt("101"), Txt("55"), Txt("net 1.2, log v3 x")}),
       101,
       55,
       {{"net", "1.2"}, {"log", "v3"}}},
      {"no modules", Cat({Txt("101"), Txt("56"), Txt("")}), 101, 56, {}},
      {"bad numbers count 0", Cat({Txt("x"), Txt("9z"), Txt("a, b")}), 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseParam(c.body);
    EXPECT_EQ(p->Id, c.id);
    EXPECT_EQ(p->Response, c.response);
    auto m = std::dynamic_pointer_cast<korvex::baselib::lang::value::MapValue>(p->Get("module"));
    EXPECT_EQ(m != nullptr, c.id == 101);
    if (m == nullptr) continue;
    std::map<std::string, std::string> got;
    for (auto e = m->Keys(); e.HasMoreElements();) {
      const std::string k = e.NextString();
      got[k] = m->GetString(k);
    }
    EXPECT_EQ(got, c.modules);
  }
  // A module entry without a value, a short detail answer, texts running past the body.
  EXPECT_THROW(ParseParam(Cat({Txt("101"), Txt("1"), Txt("net")})), korvex::Error);
  EXPECT_THROW(ParseParam(Cat({Txt("26"), Txt("1"), Txt("a, 5")})), korvex::Error);
  EXPECT_THROW(ParseParam(Cat({Txt("101"), Txt("1")})), korvex::Error);
  EXPECT_THROW(ParseParam(Bytes{0x00, 0x05, '1', '0'}), korvex::Error);
  EXPECT_THROW(ParseParam(Bytes{0xff, 0xff}), korvex::Error);
}

TEST(RawAnswersTest, StacksAndConnectionPools) {
  const Bytes body = Txt("x, 42, main.go:10\nhttp.go:5, tail");
  const auto [txid, stack] = ParseActiveStack(body);
  EXPECT_EQ(txid, 42);
  EXPECT_EQ(stack, "main.go:10\nhttp.go:5");
  EXPECT_EQ(ParseActiveStack(Txt("x, bad, s")).first, 0);
  EXPECT_THROW(ParseActiveStack(Txt("x, 42")), korvex::Error);

  std::vector<std::tuple<int32_t, std::string, int32_t, int32_t>> pools;
  ParseDBConnPool(Txt("10|jdbc:pg://db/app|3|2,bad|x|1,11|jdbc:my://db|x|99999999999,,"),
                  [&](int32_t pid, std::string_view url, int32_t act, int32_t idle) {
                    pools.emplace_back(pid, std::string(url), act, idle);
                  });
  EXPECT_EQ(pools, (decltype(pools){{10, "jdbc:pg://db/app", 3, 2}, {11, "jdbc:my://db", 0, 0}}));
}

TEST_F(UdpManagerTest, AnyBytesLeaveTheNextGoodRequestProcessed) {
  const TxFrames t = Tx(5);
  const Bytes good = Cat({t.start, t.sql, t.end});
  const uint8_t special[] = {0, 1, 4, 30, 39, 40, 41, 42, 244, 254, 255, 0x7f, 0x80, 0xff};
  std::mt19937_64 rng(24);
  const auto until =
      std::chrono::steady_clock::now() +
      std::chrono::duration<double>(std::min(1.0, korvex::test::support::FuzzSeconds()));
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    Bytes d = korvex::test::support::Mutate(good, rng, special);
    if (rounds % 4 == 0) {
      d.resize(rng() % 200);
      for (auto& b : d) b = static_cast<uint8_t>(rng());
    }
    Process(d);
    manager_.ProcessTxEnd(d);
    rounds++;
  }
  Reset();
  const TxFrames next = Tx(6);
  Process(Cat({next.start, next.sql, next.end}));
  auto ended = EndedAll();
  ASSERT_EQ(ended.count(6), 1u) << rounds << " rounds";
  EXPECT_EQ(ended[6]->SqlCount, 1);
}

}  // namespace
}  // namespace korvex::extension::udp
