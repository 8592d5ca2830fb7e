#include "net/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agent/counter/meter/meter.h"
#include "agent/secure/SecuritySession.h"
#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/pack.h"
#include "net/internal.h"
#include "test/support/ConfigFixture.h"
#include "test/support/Hex.h"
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
    // Written when sent, and written when queued: the same payload.
    for (bool queued : {false, true}) {
      TcpSend e{c.flag, std::make_shared<TestPack>(), true};
      if (queued) e.bytes = baselib::lang::pack::ToBytesPack(*e.pack);
      const char* label = "";
      auto payload = internal::ProtectPayload(e, c.level, *c.keys, &label);
      EXPECT_EQ(ToHex(payload), ToHex(Hex(c.payload)));
      EXPECT_STREQ(label, c.label);
      // Given back: the pack's bytes again, an enciphered one with its zero fill.
      auto back = Hex(plain);
      if (std::string(c.label) == "Send NET_SECURE_CYPHER ") back.resize(32);
      EXPECT_EQ(ToHex(internal::UnprotectPayload(c.flag, payload, c.level, *c.keys)), ToHex(back));
    }
  }
}

TEST(SendPoolTest, KeepsElementsUntilTheQueueStaysEmptyForASecond) {
  internal::SendPool pool;
  auto element = [](size_t capacity) {
    auto e = std::make_shared<TcpSend>();
    e->bytes.assign(capacity, 0x5A);
    return e;
  };
  pool.Give(element(internal::SendPool::kMaxBuffer + 1));  // too large: freed
  auto held = element(100);
  auto other = held;
  pool.Give(std::move(held));  // another holder (the retry queue): not kept
  EXPECT_EQ(pool.Take(), nullptr);
  for (int i = 0; i < 100; ++i) pool.Give(element(8192));  // over 800 KiB, over the idle bound
  auto taken = pool.Take();
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(taken->bytes.empty());
  EXPECT_GE(taken->bytes.capacity(), 8192u);
  pool.Give(std::move(taken));
  auto kept = [&pool] {
    std::vector<std::shared_ptr<TcpSend>> all;
    for (auto e = pool.Take(); e != nullptr; e = pool.Take()) all.push_back(std::move(e));
    const size_t n = all.size();
    for (auto& e : all) pool.Give(std::move(e));
    return n;
  };
  EXPECT_EQ(kept(), 100u);
  pool.Settle(true, 1000);
  pool.Settle(false, 1500);  // a burst again: the empty spell starts over
  pool.Settle(true, 1600);
  pool.Settle(true, 2599);
  EXPECT_EQ(kept(), 100u);
  pool.Settle(true, 2600);
  EXPECT_EQ(kept(), internal::SendPool::kIdleBytes / (8192 + sizeof(TcpSend)));
}

// A sender gives back a batch at once, however long: each element it alone holds is kept, in the
// order given; one that another holds stays as it is, one too large is freed.
TEST(SendPoolTest, GivesBackALongBatch) {
  internal::SendPool pool;
  std::vector<std::shared_ptr<TcpSend>> batch;
  std::vector<std::shared_ptr<TcpSend>> held;  // as the retry queue holds some
  std::vector<const TcpSend*> keepable;
  for (int i = 0; i < 150; ++i) {
    const bool other = i % 10 == 4;
    const bool large = !other && i % 7 == 3;
    auto e = std::make_shared<TcpSend>();
    e->bytes.assign(large ? internal::SendPool::kMaxBuffer + 1 : 300, 0x5A);
    if (other) {
      held.push_back(e);
    } else if (!large) {
      keepable.push_back(e.get());
    }
    batch.push_back(std::move(e));
  }
  pool.GiveAll(batch);
  // What another holder has is left as it is: its bytes are not made room for the next pack.
  for (auto& e : held) EXPECT_EQ(e->bytes, std::vector<uint8_t>(300, 0x5A));
  std::vector<const TcpSend*> taken;
  for (auto e = pool.Take(); e != nullptr; e = pool.Take()) {
    EXPECT_TRUE(e->bytes.empty());
    taken.push_back(e.get());
  }
  ASSERT_EQ(taken.size(), keepable.size());
  EXPECT_TRUE(std::equal(taken.begin(), taken.end(), keepable.rbegin()));
}

// A putting thread takes a few kept elements at once and hands them out on its next takes; how
// many is bounded by count and by weight (never below one), and a thread's elements of one pool
// are never handed out by another.
TEST(SendPoolTest, AThreadTakesAFewKeptElementsAtOnce) {
  auto element = [](size_t capacity) {
    auto e = std::make_shared<TcpSend>();
    e->bytes.assign(capacity, 0x5A);
    return e;
  };
  const size_t big = 8192;
  const size_t big_weight = sizeof(TcpSend) + big;
  struct Case {
    const char* name;
    size_t capacity;
    size_t held_by_first;  // what the first take leaves on its thread
  } cases[] = {
      {"small elements: by count", 100, internal::SendPool::kLocalCount},
      {"8 KiB elements: by weight", big, internal::SendPool::kLocalBytes / big_weight},
      {"one over the bound: alone", internal::SendPool::kLocalBytes + 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::SendPool pool;
    std::vector<const TcpSend*> given;
    for (int i = 0; i < 20; ++i) {
      auto e = element(c.capacity);
      given.push_back(e.get());
      pool.Give(std::move(e));
    }
    // Handed out last given first, as the pool keeps them.
    auto first = pool.TakeWithRoom();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first.get(), given.back());
    // Another thread sees only what this one left in the pool.
    size_t other = 0;
    std::thread([&] {
      while (pool.Take() != nullptr) other++;
    }).join();
    EXPECT_EQ(other, 20 - c.held_by_first);
    // This thread still hands out the rest of its batch, each element once, then finds none.
    std::vector<const TcpSend*> mine{first.get()};
    for (auto e = pool.TakeWithRoom(); e != nullptr; e = pool.TakeWithRoom()) {
      mine.push_back(e.get());
    }
    ASSERT_EQ(mine.size(), c.held_by_first);
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), given.rbegin()));
  }

  // A thread's batch from one pool is let go, not handed out, when it takes from another.
  internal::SendPool a;
  internal::SendPool b;
  a.Give(element(100));
  a.Give(element(100));
  ASSERT_NE(a.Take(), nullptr);  // the other one waits on this thread
  EXPECT_EQ(b.Take(), nullptr);
  b.Give(element(100));
  EXPECT_NE(b.Take(), nullptr);
  EXPECT_EQ(a.Take(), nullptr);
}

// A collector that stops reading leaves packs in the send queues: they are bounded by their
// bytes as well as by their count, and what they refuse is counted by the self meter.
class SendQueueBytesTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    ResetForTest();
    ConfigFixture::SetUp();
  }
  void TearDown() override {
    ResetForTest();
    ConfigFixture::TearDown();
  }
};

TEST_F(SendQueueBytesTest, QueuesAreBoundedByBytes) {
  struct Case {
    const char* name;
    size_t body;
    int queue;
    int64_t accepted;  // of 40 packs, with a bound of 1 MiB
  } cases[] = {
      {"128 KiB replies on queue 1", 128 * 1024, 1, 7},
      {"1 MiB packs on queue 2", 1024 * 1024, 2, 1},  // the first is taken into an empty queue
      {"small packs: the count bounds", 100, 1, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTest();
    Load("net_send_queue_max_bytes=1048576\nnet_send_queue1_size=40\nnet_send_queue2_size=40\n");
    InitSenderQueueForTest();  // no sender: nothing is ever taken
    auto& meter = agent::counter::meter::GetInstanceMeterSelf();
    const int64_t refusedBefore = meter.SendRefused();
    int64_t accepted = 0;
    for (int i = 0; i < 40; ++i) {
      auto p = std::make_shared<baselib::lang::pack::ParamPack>();
      p->PutString("contents", std::string(c.body, 'x'));
      accepted += (c.queue == 1 ? Send(2, p, false) : SendProfile(2, p, false)) ? 1 : 0;
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(meter.SendRefused() - refusedBefore, 40 - c.accepted);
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
  EXPECT_GE(stat->GetLong("sendRefused"), 39 + 33);
}

// A retired writer's frames go back before everything queued, unprotected and the time sync left
// out; what the byte bound has no room for is counted as dropped.
TEST_F(SendQueueBytesTest, FramesGivenBackGoFirstWithinTheByteBound) {
  Load("net_send_queue_max_bytes=1048576\nnet_send_queue1_size=2\n");
  InitSenderQueueForTest();
  agent::secure::SecuritySession keys;
  keys.Cypher = util::crypto::NewCypher(Hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
                                        0x11223344, 128);
  auto pack_bytes = [](size_t n, uint8_t fill) {
    auto p = std::make_shared<baselib::lang::pack::ParamPack>();
    p->PutString("b", std::string(n, static_cast<char>(fill)));
    return baselib::lang::pack::ToBytesPack(*p);
  };
  ASSERT_TRUE(Send(2, std::make_shared<baselib::lang::pack::ParamPack>(), false));  // queued
  ASSERT_TRUE(Send(2, std::make_shared<baselib::lang::pack::ParamPack>(), false));  // list 1 full
  const auto hidden = pack_bytes(100, 'h');
  const auto plain = pack_bytes(200, 'p');
  const auto large = pack_bytes(1048576, 'l');
  BufWriter::Leftover left;
  auto add = [&](uint8_t flag, const std::vector<uint8_t>& bytes) {
    TcpSend e{flag, nullptr, false, bytes};
    const char* label = "";
    const auto f = Frame(flag, 1, 2, 3, internal::ProtectPayload(e, 128, keys, &label));
    left.frames.insert(left.frames.end(), f.begin(), f.end());
  };
  add(NET_SECURE_HIDE, hidden);
  add(NET_TIME_SYNC, Hex("00 00 00 00 00 00 00 01"));
  add(NET_NORMAL, plain);
  add(NET_SECURE_HIDE, large);  // beyond the bound
  auto& meter = agent::counter::meter::GetInstanceMeterSelf();
  const int64_t dropped = meter.SendDropped();
  const int64_t dropped_bytes = meter.SendDroppedBytes();
  internal::GiveBack(left, 128, keys);
  auto* q = GetTcpQueue();
  ASSERT_EQ(q->Size1(), 4);
  auto first = q->GetNoWait();
  EXPECT_EQ(first->flag, NET_SECURE_HIDE);
  EXPECT_EQ(ToHex(first->bytes), ToHex(hidden));
  EXPECT_EQ(first->type, baselib::lang::pack::PACK_PARAMETER);
  EXPECT_TRUE(first->flush);
  auto second = q->GetNoWait();
  EXPECT_EQ(second->flag, NET_NORMAL);
  EXPECT_EQ(ToHex(second->bytes), ToHex(plain));
  EXPECT_EQ(meter.SendDropped() - dropped, 1);
  EXPECT_EQ(meter.SendDroppedBytes() - dropped_bytes, static_cast<int64_t>(large.size()));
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
  internal::GetSendPool().Give(std::move(used));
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
}

}  // namespace
}  // namespace korvex::net
