#include "net/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/counter/meter/meter.h"
#include "agent/secure/SecuritySession.h"
#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/ZemtraPack.h"
#include "baselib/lang/pack/ZipPack.h"
#include "baselib/lang/pack/pack.h"
#include "net/TcpSession.h"
#include "net/internal.h"
#include "test/support/ConfigFixture.h"
#include "test/support/Hex.h"
#include "test/support/LogCapture.h"
#include "test/support/StandInCollector.h"
#include "util/crypto/crypto.h"

namespace korvex::net {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

TEST(FrameTest, HeaderAndPayloadBigEndian) {
  // source 01, flag 02, pcode, oid, transfer key, length, payload.
  auto frame = Frame(NET_SECURE_CYPHER, 0x0102030405060708, -2, 0x0A0B0C0D, Hex("AA BB CC"));
  EXPECT_EQ(ToHex(frame),
            ToHex(Hex("01 02 01 02 03 04 05 06 07 08 FF FF FF FE 0A 0B 0C 0D 00 00 00 03 "
                      "AA BB CC")));
  auto header = FrameHeader(NET_TIME_SYNC, 5, 7, 0, 8);
  EXPECT_EQ(ToHex(header.data(), header.size()),
            ToHex(Hex("01 FE 00 00 00 00 00 00 00 05 00 00 00 07 00 00 00 00 00 00 00 08")));
}

TEST(FrameTest, KeyResetFlagAndWordByLevel) {
  struct Case {
    int32_t level;
    uint8_t flag;
    const char* word;
  } cases[] = {
      {128, NET_KEY_RESET, "00 00 00 00"},     {0, NET_KEY_EXTENSION, "00 00 00 00"},
      {256, NET_KEY_EXTENSION, "01 20 00 00"}, {192, NET_KEY_EXTENSION, "01 18 00 00"},
      {64, NET_KEY_EXTENSION, "01 08 00 00"},  {4096, NET_KEY_EXTENSION, "01 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(KeyResetFlag(c.level), c.flag);
    auto header = FrameHeader(0, 0, 0, KeyResetWord(c.level), 0);
    EXPECT_EQ(ToHex(std::vector<uint8_t>(header.begin() + 14, header.begin() + 18)),
              ToHex(Hex(c.word)));
  }
}

TEST(TimeSyncTest, AcceptedOnlyWithin500Ms) {
  constexpr int64_t kNow = 1'700'000'000'000;
  struct Case {
    int64_t t1;
    bool accepted;
  } cases[] = {
      {kNow, true},
      {kNow - 499, true},
      {kNow - 500, false},
      {kNow + 1, false},  // not a reply to a request of ours
      {std::numeric_limits<int64_t>::min(), false},
      {std::numeric_limits<int64_t>::max(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t1);
    EXPECT_EQ(internal::AcceptTimeSync(kNow, c.t1), c.accepted);
  }
}

// Writes 01 05 (decimal pcode 5), oid 01020304, time 1, then the byte AB; type 7E01.
class TestPack : public baselib::lang::pack::AbstractPack {
 public:
  TestPack() {
    Pcode = 5;
    Oid = 0x01020304;
    Time = 1;
  }
  int16_t GetPackType() const override { return 0x7E01; }
  void Write(baselib::io::DataOutputX& out) override {
    AbstractPack::Write(out);
    out.WriteByte(0xAB);
  }
};

TEST(SenderTurnTest, TheHolderKeepsItOthersWaitUntilItLeavesOrTheyStop) {
  internal::SenderTurn turn;
  const int a = 0, b = 0;
  const auto never = [] { return false; };
  ASSERT_TRUE(turn.Take(&a, never));
  ASSERT_TRUE(turn.Take(&a, never));  // the holder's next cycle

  std::promise<bool> b_took;
  std::thread b_thread([&] { b_took.set_value(turn.Take(&b, never)); });
  auto b_result = b_took.get_future();
  EXPECT_EQ(b_result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  turn.Leave(&b);  // not the holder: changes nothing
  EXPECT_EQ(b_result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  turn.Leave(&a);
  EXPECT_TRUE(b_result.get());
  b_thread.join();

  // b holds it now: a stop ends a's wait without the turn.
  std::atomic<bool> a_stop{false};
  std::promise<bool> a_took;
  std::thread a_thread([&] { a_took.set_value(turn.Take(&a, [&] { return a_stop.load(); })); });
  a_stop = true;
  turn.Notify();
  EXPECT_FALSE(a_took.get_future().get());
  a_thread.join();
  EXPECT_TRUE(turn.Take(&b, never));
}

TEST(ProtectPayloadTest, ByLevelFlagAndSessionCipher) {
  const auto key = Hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  agent::secure::SecuritySession with_cipher;
  with_cipher.Cypher = util::crypto::NewCypher(key, 0x11223344, 128);
  agent::secure::SecuritySession without_cipher;
  const char* plain = "7E 01 01 05 01 02 03 04 00 00 00 00 00 00 00 01 AB";
  struct Case {
    int32_t level;
    uint8_t flag;
    const agent::secure::SecuritySession* keys;
    const char* payload;
    const char* label;
  } cases[] = {
      {0, NET_SECURE_CYPHER, &with_cipher, plain, "Send NET_NORMAL "},
      {128, NET_SECURE_HIDE, &with_cipher, "6F 23 32 41 10 20 30 40 11 22 33 44 11 22 33 45 BA",
       "Send NET_SECURE_HIDE "},
      {128, NET_SECURE_HIDE, &without_cipher, plain, "Send NET_SECURE_HIDE Default "},
      // AES-128-ECB of the pack filled with zero bytes to 32.
      {128, NET_SECURE_CYPHER, &with_cipher,
       "74 7E E3 5F EE 2A 82 4F 66 FE 0F AA AE 11 D2 20 "
       "2F 0D 30 11 15 52 7A 95 21 C8 8F BD AA B8 AA 35",
       "Send NET_SECURE_CYPHER "},
      {128, NET_SECURE_CYPHER, &without_cipher, plain, "Send NET_SECURE_CYPHER Default "},
      {128, NET_NORMAL, &with_cipher, plain, "Send Default "},
      {128, 3, &with_cipher, plain, "Send Default "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestPack pack;
    TcpSend e;
    e.flag = c.flag;
    e.bytes = baselib::lang::pack::ToBytesPack(pack);
    const char* label = "";
    std::vector<uint8_t> scratch;
    const internal::Payload p = internal::PlanPayload(e, c.level, *c.keys, &label, scratch);
    std::vector<uint8_t> payload(p.Size());
    p.Make(payload.data());
    EXPECT_EQ(ToHex(payload), ToHex(Hex(c.payload)));
    EXPECT_STREQ(label, c.label);
  }
}

TEST(SendPoolTest, KeepsElementsUntilTheQueueStaysEmptyForASecond) {
  internal::SendPool pool;
  auto element = [](size_t capacity) {
    auto e = std::make_shared<TcpSend>();
    e->bytes.assign(capacity, 0x5A);
    return e;
  };
  const auto give = [&pool](std::shared_ptr<TcpSend> e) { pool.GiveAll({&e, 1}); };
  give(element(internal::SendPool::kMaxBuffer + 1));  // too large: freed
  EXPECT_EQ(pool.TakeWithRoom(), nullptr);
  for (int i = 0; i < 100; ++i) give(element(8192));  // over 800 KiB, over the idle bound
  auto taken = pool.TakeWithRoom();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->bytes.size(), 8192u);  // room to write over
  give(std::move(taken));
  auto kept = [&pool] {
    std::vector<std::shared_ptr<TcpSend>> all;
    for (auto e = pool.TakeWithRoom(); e != nullptr; e = pool.TakeWithRoom()) {
      all.push_back(std::move(e));
    }
    const size_t n = all.size();
    pool.GiveAll(all);
    return n;
  };
  EXPECT_EQ(kept(), 100u);
  pool.Settle(true, 1000);
  pool.Settle(false, 1500);  // a burst again: the empty spell starts over
  pool.Settle(true, 1600);
  pool.Settle(true, 2599);
  EXPECT_EQ(kept(), 100u);
  pool.Settle(true, 2600);
  // The pool's shared list down to the idle bound, besides what this thread keeps of its own.
  constexpr size_t weight = 8192 + sizeof(TcpSend);
  const size_t after = kept();
  EXPECT_GE(after, internal::SendPool::kIdleBytes / weight);
  EXPECT_LE(after, (internal::SendPool::kIdleBytes + internal::SendPool::kLocalBytes) / weight);
}

// A writer gives back the delivered elements of a flush at once, however many: each is kept, its
// bytes left as room, but one too large, which is freed. They come back last given first.
TEST(SendPoolTest, GivesBackALongBatch) {
  internal::SendPool pool;
  std::vector<std::shared_ptr<TcpSend>> batch;
  std::vector<const TcpSend*> keepable;
  for (int i = 0; i < 150; ++i) {
    const bool large = i % 7 == 3;
    auto e = std::make_shared<TcpSend>();
    e->bytes.assign(large ? internal::SendPool::kMaxBuffer + 1 : 300, 0x5A);
    if (!large) keepable.push_back(e.get());
    batch.push_back(std::move(e));
  }
  pool.GiveAll(batch);
  std::vector<const TcpSend*> taken;
  for (auto e = pool.TakeWithRoom(); e != nullptr; e = pool.TakeWithRoom()) {
    EXPECT_EQ(e->bytes.size(), 300u);
    taken.push_back(e.get());
  }
  ASSERT_EQ(taken.size(), keepable.size());
  EXPECT_TRUE(std::equal(taken.begin(), taken.end(), keepable.rbegin()));
}

// A collector that stops reading leaves packs in the send queues: they are bounded by their
// bytes as well as by their count, and what they refuse is counted by the self meter.
class SendQueueBytesTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    // The log's home first: the fixture's home is the configuration's.
    korvex::test::support::UseProgramLogHome();
    ResetForTest();
    ConfigFixture::SetUp();
  }
  void TearDown() override {
    ResetForTest();
    ConfigFixture::TearDown();
  }
};

// A full queue's line (KX10902) names the bound that refused: the count of the queue's list or
// the bytes of both.
TEST_F(SendQueueBytesTest, QueuesAreBoundedByBytes) {
  struct Case {
    const char* name;
    size_t body;
    int queue;
    int64_t accepted;  // of 41 packs, with a bound of 1 MiB and 40 packs a list
    const char* bound;
  } cases[] = {
      {"128 KiB replies on queue 1", 128 * 1024, 1, 7, "net_send_queue_max_bytes=1048576"},
      // The first is taken into an empty queue.
      {"1 MiB packs on queue 2", 1024 * 1024, 2, 1, "net_send_queue_max_bytes=1048576"},
      {"small packs on queue 1: the count bounds", 100, 1, 40, "net_send_queue1_size=40"},
      {"small packs on queue 2: the count bounds", 100, 2, 40, "net_send_queue2_size=40"},
  };
  constexpr int kSent = 41;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTest();
    Load("net_send_queue_max_bytes=1048576\nnet_send_queue1_size=40\nnet_send_queue2_size=40\n");
    InitSenderQueueForTest();  // no sender: nothing is ever taken
    auto& meter = agent::counter::meter::GetInstanceMeterSelf();
    const int64_t refusedBefore = meter.SendRefused();
    int64_t accepted = 0;
    std::string log;
    {
      korvex::test::support::LogCapture capture;
      for (int i = 0; i < kSent; ++i) {
        auto p = std::make_shared<baselib::lang::pack::ParamPack>();
        p->PutString("contents", std::string(c.body, 'x'));
        accepted += (c.queue == 1 ? Send(2, p, false) : SendProfile(2, p, false)) ? 1 : 0;
      }
      log = capture.Text();
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(meter.SendRefused() - refusedBefore, kSent - c.accepted);
    EXPECT_NE(log.find("[KX10902] Tcp send queue "), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(c.bound) + ")"), std::string::npos) << log;
    auto* q = GetTcpQueue();
    EXPECT_EQ(q->Size(), c.accepted);
    EXPECT_LE(q->Bytes(), std::max<int64_t>(1048576, static_cast<int64_t>(c.body) + 64));
    // Taking frees the bytes: the next pack is taken again.
    while (q->GetNoWait() != nullptr) {
    }
    EXPECT_EQ(q->Bytes(), 0);
    EXPECT_TRUE(Send(2, std::make_shared<baselib::lang::pack::ParamPack>(), false));
  }
  auto stat = agent::counter::meter::GetInstanceMeterSelf().GetMeterSelfStat();
  ASSERT_NE(stat, nullptr);
  EXPECT_GE(stat->GetLong("sendRefused"), 40 + 34 + 1 + 1);
}

// A refusal's line says what refused the pack: which list's count or the byte bound, with the
// setting that sets it, or the stop's closing of the queue; after shutdown=true, that no sender
// takes from the queue any more. A queue full by its count does not name the byte bound.
TEST_F(SendQueueBytesTest, TheRefusalLineSaysWhatRefusedThePack) {
  struct Case {
    const char* name;
    const char* conf;
    int queue;
    size_t body;
    bool stop;
    const char* line;
  } cases[] = {
      {"list 1 by its count", "net_send_queue1_size=2\n", 1, 100, false,
       "[KX10902] Tcp send queue 1 full (2 packs, net_send_queue1_size=2), refused packs="},
      {"list 2 by its count", "net_send_queue2_size=2\n", 2, 100, false,
       "[KX10902] Tcp send queue 2 full (2 packs, net_send_queue2_size=2), refused packs="},
      {"by bytes", "net_send_queue_max_bytes=1048576\n", 2, 600 * 1024, false,
       "[KX10902] Tcp send queue full by bytes ("},
      {"after shutdown=true", "net_send_queue2_size=2\nshutdown=true\n", 2, 100, false,
       "[KX10902] Tcp send queue 2 full (2 packs, net_send_queue2_size=2), no sender since "
       "shutdown=true, refused packs="},
      {"at the stop", "", 2, 100, true,
       "[KX10902] Tcp send queue closed by the stop, refused packs="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTest();
    Load(c.conf);
    InitSenderQueueForTest();  // no sender: nothing is ever taken
    korvex::test::support::LogCapture log;
    if (c.stop) StopNet();
    int refused = 0;
    for (int i = 0; i < 3; ++i) {
      auto p = std::make_shared<baselib::lang::pack::ParamPack>();
      p->PutString("contents", std::string(c.body, 'x'));
      refused += (c.queue == 1 ? Send(2, p, false) : SendProfile(2, p, false)) ? 0 : 1;
    }
    EXPECT_GE(refused, 1);
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    if (std::string(c.name) == "by bytes") {
      EXPECT_NE(text.find("net_send_queue_max_bytes=1048576)"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("net_send_queue_max_bytes"), std::string::npos) << text;
    }
  }
}

// What a lost connection did not deliver goes back before everything queued after it, each
// element as it was and flushed, whatever the queue's bounds, and none of it is counted lost; the
// queue then refuses new packs while it is over its bound. What is given back later goes by its
// write order: behind older elements given back before it, ahead of younger ones, and what a
// sender held, never written, behind all that was.
TEST_F(SendQueueBytesTest, ElementsGivenBackGoFirstWhateverTheBounds) {
  Load("net_send_queue_max_bytes=1048576\nnet_send_queue1_size=2\n");
  InitSenderQueueForTest();
  ASSERT_TRUE(Send(2, std::make_shared<baselib::lang::pack::ParamPack>(), false));  // queued
  ASSERT_TRUE(Send(2, std::make_shared<baselib::lang::pack::ParamPack>(), false));  // list 1 full
  auto element = [](uint64_t seq, size_t n, baselib::lang::pack::Contents carried) {
    auto e = std::make_shared<TcpSend>();
    e->flag = NET_SECURE_HIDE;
    e->bytes.assign(n, 0x5A);
    e->type = baselib::lang::pack::PACK_ZIP;
    e->contents = carried;
    e->seq = seq;
    return e;
  };
  std::vector<std::shared_ptr<TcpSend>> first = {
      element(10, 100, {.transactions = 30}),
      element(11, 200, {.packs = 1}),
      element(12, 1048576, {.log_lines = 70}),  // beyond the bound
      element(13, 300, {.otlp_records = 5}),
  };
  std::vector<std::shared_ptr<TcpSend>> older = {element(3, 10, {.packs = 1}),
                                                 element(4, 10, {.packs = 1})};
  std::vector<std::shared_ptr<TcpSend>> younger = {element(20, 10, {.packs = 1})};
  std::vector<std::shared_ptr<TcpSend>> held = {element(0, 10, {.packs = 1})};
  std::vector<const TcpSend*> want;
  for (const auto* v : {&older, &first, &younger, &held}) {
    for (const auto& e : *v) want.push_back(e.get());
  }
  auto& meter = agent::counter::meter::GetInstanceMeterSelf();
  const auto before = meter.GetMeterSelfStat();
  const uint64_t given = internal::GivenBack();
  EXPECT_EQ(internal::GiveBack(first), first.size());
  EXPECT_NE(internal::GivenBack(), given);
  EXPECT_EQ(internal::GiveBack(older), older.size());
  EXPECT_EQ(internal::GiveBack(younger), younger.size());
  EXPECT_EQ(internal::GiveBack(held), held.size());
  auto* q = GetTcpQueue();
  EXPECT_GT(q->Bytes(), q->GetMaxBytes());
  EXPECT_FALSE(Send(2, std::make_shared<baselib::lang::pack::ParamPack>(), false));  // refused
  ASSERT_EQ(q->Size1(), static_cast<int64_t>(want.size()) + 2);
  for (const TcpSend* w : want) {
    auto e = q->GetNoWait();
    EXPECT_EQ(e.get(), w) << e->seq;
    EXPECT_TRUE(e->flush);
  }
  const auto after = meter.GetMeterSelfStat();
  const auto grew = [&](const char* key) { return after->GetLong(key) - before->GetLong(key); };
  EXPECT_EQ(grew("sendDropped"), 0);
  EXPECT_EQ(grew("sendDroppedBytes"), 0);
  EXPECT_EQ(grew("watchlogDropped"), 0);
  EXPECT_EQ(grew("otlpDropped"), 0);
  EXPECT_EQ(grew("profileDropped"), 0);
  EXPECT_EQ(grew("sendRefused"), 1);
  // A closed queue takes none: the caller keeps them.
  q->Close();
  std::vector<std::shared_ptr<TcpSend>> late = {element(30, 10, {.packs = 1})};
  EXPECT_EQ(internal::GiveBack(late), 0u);
  EXPECT_NE(late[0], nullptr);
}

// An element carries what its pack carries, so that a loss counts it where its source counts it;
// a refused one too.
TEST_F(SendQueueBytesTest, ElementsCarryWhatTheirPacksCarry) {
  Load("net_send_queue1_size=1\nnet_send_queue2_size=10\n");
  InitSenderQueueForTest();
  namespace pack = baselib::lang::pack;
  auto otlp = std::make_shared<pack::LogSinkPack>();
  otlp->From = pack::LogSinkPack::Origin::kOtlp;
  auto line = std::make_shared<pack::LogSinkPack>();
  line->From = pack::LogSinkPack::Origin::kWatchedFile;
  auto envelope = std::make_shared<pack::ZipPack>();
  envelope->RecordCount = 12;
  envelope->Holds = {.transactions = 12};
  auto points = std::make_shared<pack::ZemtraPack>();
  points->Points = 5000;
  struct Case {
    const char* name;
    std::shared_ptr<pack::Pack> pack;
    pack::Contents carried;
  } cases[] = {
      {"parameters", std::make_shared<pack::ParamPack>(), {.packs = 1}},
      {"profile", std::make_shared<pack::ProfilePack>(), {.transactions = 1}},
      {"OTLP record", otlp, {.otlp_records = 1}},
      {"watched line", line, {.log_lines = 1}},
      {"other log record", std::make_shared<pack::LogSinkPack>(), {.packs = 1}},
      {"envelope of profiles", envelope, {.transactions = 12}},
      {"envelope nobody filled", std::make_shared<pack::ZipPack>(), {.packs = 1}},
      {"samples of OTLP data points", points, {.otlp_records = 5000}},
      {"other open-metric samples", std::make_shared<pack::ZemtraPack>(), {.packs = 1}},
  };
  auto& meter = agent::counter::meter::GetInstanceMeterSelf();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SendProfile(2, c.pack, false));
    EXPECT_EQ(GetTcpQueue()->GetNoWait()->contents, c.carried);
    // Queue 1 holds one: the second is refused and counted in its units.
    ASSERT_TRUE(Send(2, std::make_shared<pack::ParamPack>(), false));
    const auto before = meter.GetMeterSelfStat();
    EXPECT_FALSE(Send(2, c.pack, false));
    const auto after = meter.GetMeterSelfStat();
    const auto grew = [&](const char* key) { return after->GetLong(key) - before->GetLong(key); };
    EXPECT_EQ(grew("sendRefused"), c.carried.packs);
    EXPECT_EQ(grew("profileDropped"), c.carried.transactions);
    EXPECT_EQ(grew("otlpDropped"), c.carried.otlp_records);
    EXPECT_EQ(grew("watchlogDropped"), c.carried.log_lines);
    EXPECT_NE(GetTcpQueue()->GetNoWait(), nullptr);
  }
}

// The sender gives sent elements back for the next packs: a pack written into one holds its own
// bytes and fields only.
TEST_F(SendQueueBytesTest, APackQueuedInAGivenBackElement) {
  Load("net_send_queue1_size=40\n");
  InitSenderQueueForTest();
  auto used = std::make_shared<TcpSend>();
  used->bytes.assign(4096, 0xEE);
  used->type = 99;
  used->notice = true;
  used->contents = {.log_lines = 9};
  internal::GetSendPool().GiveAll({&used, 1});
  auto p = std::make_shared<baselib::lang::pack::ParamPack>();
  p->PutLong("n", 7);
  const auto want = baselib::lang::pack::ToBytesPack(*p);
  ASSERT_TRUE(Send(2, p, false));
  auto e = GetTcpQueue()->GetNoWait();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ToHex(e->bytes), ToHex(want));
  EXPECT_EQ(e->flag, 2);
  EXPECT_EQ(e->type, p->GetPackType());
  EXPECT_FALSE(e->notice);
  EXPECT_EQ(e->contents, baselib::lang::pack::Contents{.packs = 1});
}

// A stop gives up on a sender that does not leave its cycle, here one that waits for the send
// lock this test holds with a batch in hand: the stop counts what the queue holds and says that
// what the sender holds is not counted (KX10904-01), which stays true when the sender ends after
// the count.
TEST_F(SendQueueBytesTest, WhatAStuckSenderHoldsIsNotCountedWhenItEndsAfterTheStop) {
  test::support::StandInOptions o;
  o.pcode = 4711;
  o.master_key = std::vector<uint8_t>(16, 0x5a);
  test::support::StandInCollector collector(o);
  ASSERT_TRUE(collector.Start());
  SetEnv("KORVEX_APP_TYPE", "3");
  WriteConf("accesskey=" + collector.AccessKey() + "\nkorvex.server.host=127.0.0.1\n" +
            "korvex.server.port=" + std::to_string(collector.Port()) +
            "\nkorvex.oname=stuck-1\nqueue_tcp_sender_thread_count=1\n");
  SetTimingsForTest({.take_ms = 300,
                     .keeper_retry_ms = 200,
                     .keeper_watch_ms = 200,
                     .stop_send_ms = 200,
                     .stuck_sender_ms = 200});
  auto started = std::async(std::launch::async, [] { StartNet(); });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  ASSERT_TRUE(GetTcpSession().isOpen());
  auto& meter = agent::counter::meter::GetInstanceMeterSelf();
  const int64_t dropped = meter.SendDropped();
  constexpr int kSent = 10;
  int64_t counted = 0;  // by the stop
  {
    std::unique_lock hold(internal::SendLock());
    for (int i = 0; i < kSent; i++) {
      ASSERT_TRUE(Send(NET_SECURE_HIDE, std::make_shared<baselib::lang::pack::ParamPack>(), true));
    }
    // The sender takes a batch, the first pack or more, and waits with it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (GetTcpQueue()->Size() == kSent && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_LT(GetTcpQueue()->Size(), kSent) << "the sender took a batch";
    StopNet();
    counted = meter.SendDropped() - dropped;
    EXPECT_LT(counted, kSent);
  }
  // The sender ends: ResetForTest joins it.
  ResetForTest();
  EXPECT_EQ(meter.SendDropped() - dropped, counted);
}

}  // namespace
}  // namespace korvex::net
