#include "agent/data/TextDictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "net/net.h"
#include "test/support/ConfigFixture.h"
#include "test/support/Hex.h"
#include "test/support/SendQueueFixture.h"
#include "test/support/TestClock.h"
#include "test/support/Wait.h"

namespace korvex::agent::data {

using korvex::test::support::PumpUntil;
using korvex::test::support::SendQueueFixture;
using korvex::test::support::TestClock;
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace dateutil = korvex::baselib::util::dateutil;
using config::Config;
using test::support::Hex;
using test::support::ToHex;

constexpr int64_t HOUR = dateutil::MILLIS_PER_HOUR;
// Half past an hour (UTC), so that corrections of a few minutes stay within it.
constexpr int64_t START = 472222 * HOUR + HOUR / 2;

struct Rec {
  uint8_t div;
  int32_t hash;
  std::string text;
  bool operator==(const Rec&) const = default;
};

std::vector<Rec> Records(const pack::TextPack& p) {
  std::vector<Rec> out;
  for (const auto& r : p.records) out.push_back({r.Div, r.Hash, r.Text});
  return out;
}

// A dictionary whose uploader is stepped by hand (or runs its thread) against a fake clock, a
// switchable session and a send pipeline that records what it is handed.
class TextDictionaryTest : public ::testing::Test {
 protected:
  TextDictionaryTest() : clock_(TestClock(START)) {
    auto c = std::make_shared<Config>();
    c->QueueTextSize = 512;
    conf_.store(c);
  }

  ~TextDictionaryTest() override {
    dict_.reset();
    dateutil::SetServerTime(dateutil::SystemNow(), 1.0);
  }

  DataText::Hooks Hooks() {
    DataText::Hooks h;
    h.Config = [this] { return conf_.load(); };
    h.Sent = [this](std::shared_ptr<pack::TextPack> p) {
      std::lock_guard lock(mu_);
      sent_.push_back(p);
      return accept_.load();
    };
    h.Connected = [this] { return connected_.load(); };
    h.Renewing = [this] {
      if (renewing_) renewing_();
    };
    return h;
  }

  TextDictionary& Dict(bool start = false) {
    if (!dict_) dict_ = std::make_unique<TextDictionary>(Hooks(), start);
    return *dict_;
  }

  void Change(const std::function<void(Config&)>& edit) {
    auto c = std::make_shared<Config>(*conf_.load());
    edit(*c);
    conf_.store(c);
  }

  // One processing step that does not wait for records.
  void Step() { Dict().Uploader()->Step(0); }

  size_t SentCount() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  std::shared_ptr<pack::TextPack> LastSent() {
    std::lock_guard lock(mu_);
    return sent_.empty() ? nullptr : sent_.back();
  }
  int64_t Queued() { return Dict().Uploader()->Queue.Size(); }
  bool InSet(uint8_t kind, int32_t hash) { return Dict().Caches().Select(kind).Contains(hash); }

  korvex::test::support::FakeClock& clock_;
  std::atomic<std::shared_ptr<const Config>> conf_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> accept_{true};
  std::mutex mu_;
  std::vector<std::shared_ptr<pack::TextPack>> sent_;
  std::function<void()> renewing_;  // the stepping thread's
  std::unique_ptr<TextDictionary> dict_;
};

TEST_F(TextDictionaryTest, SendTextOffersTheCrc32OnceAndTheFirstStepSendsIt) {
  connected_ = true;
  Dict().SendText(pack::TEXT_SERVICE, "abc");
  Dict().SendText(pack::TEXT_SERVICE, "abc");
  EXPECT_EQ(Queued(), 1);
  // A new uploader has never sent: the connected session takes the record at once.
  Step();
  ASSERT_EQ(SentCount(), 1u);
  EXPECT_EQ(Records(*LastSent()), (std::vector<Rec>{{1, 0x352441C2, "abc"}}));
  Dict().SendText(pack::TEXT_SERVICE, "abc");
  EXPECT_EQ(Queued(), 0);
}

TEST_F(TextDictionaryTest, KindsSelectTheirSets) {
  struct Case {
    uint8_t first, second;
    int64_t uploads;
  } cases[] = {
      {12, 13, 1},  // both in the shared set
      {0, 255, 1},  // shared
      {21, 55, 1},  // shared
      {1, 2, 2},    // services and SQL
      {53, 54, 2},  // the two multi-server trace sets
      {18, 19, 2},  // logins and SQL parameters
      {20, 0, 2},   // domains, shared
      {7, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.second));
    dict_.reset();
    Dict().SendHashText(c.first, 42, "x");
    Dict().SendHashText(c.second, 42, "x");
    EXPECT_EQ(Queued(), c.uploads);
  }
}

TEST_F(TextDictionaryTest, FullQueueForgetsTheHash) {
  for (int32_t h = 1; h <= 512; h++) Dict().SendHashText(pack::TEXT_SQL, h, "sql");
  ASSERT_EQ(Queued(), 512);
  EXPECT_FALSE(Dict().AddHashText(pack::TEXT_SQL, 999, "late"));
  Dict().SendHashText(pack::TEXT_SQL, 999, "late");
  EXPECT_FALSE(InSet(pack::TEXT_SQL, 999));
  EXPECT_EQ(Queued(), 512);

  Step();  // takes one record
  Dict().SendHashText(pack::TEXT_SQL, 999, "late");
  EXPECT_TRUE(InSet(pack::TEXT_SQL, 999));
  EXPECT_EQ(Queued(), 512);
}

TEST_F(TextDictionaryTest, FullSetEvictsInInsertionOrder) {
  Change([](Config& c) { c.QueueTextSize = 5000; });
  for (int32_t h = 1; h <= 2000; h++) Dict().SendHashText(pack::TEXT_SERVICE, h, "s");
  // Naming a present hash keeps its place: 1 is still the oldest.
  Dict().SendHashText(pack::TEXT_SERVICE, 1, "s");
  EXPECT_EQ(Queued(), 2000);
  Dict().SendHashText(pack::TEXT_SERVICE, 2001, "s");
  EXPECT_FALSE(InSet(pack::TEXT_SERVICE, 1));
  EXPECT_TRUE(InSet(pack::TEXT_SERVICE, 2));
  EXPECT_EQ(Queued(), 2001);

  Dict().SendHashText(pack::TEXT_SERVICE, 3, "s");
  EXPECT_EQ(Queued(), 2001);
  Dict().SendHashText(pack::TEXT_SERVICE, 1, "s");
  EXPECT_EQ(Queued(), 2002);
}

// A naming thread remembers the hashes it found in their sets; whatever takes a hash out of its
// set makes the next naming offer the text again.
TEST_F(TextDictionaryTest, AHashTakenOutAfterItWasSeenIsOfferedAgain) {
  struct Case {
    const char* name;
    std::function<void(TextCaches&)> take_out;
  };
  const Case cases[] = {
      {"removed, as a refused batch does", [](TextCaches& c) { c.Remove(pack::TEXT_SQL, 7); }},
      {"every set cleared", [](TextCaches& c) { c.Clear(); }},
  };
  Dict().SendHashText(pack::TEXT_ERROR, 1, "e");  // makes the uploader
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dict().Caches().Clear();
    const int64_t before = Queued();
    for (int i = 0; i < 3; i++) Dict().SendHashText(pack::TEXT_SQL, 7, "sql");
    Dict().SendHashText(pack::TEXT_METHOD, 7, "m()");
    Dict().SendHashText(pack::TEXT_METHOD, 7, "m()");
    EXPECT_EQ(Queued(), before + 2);
    c.take_out(Dict().Caches());
    Dict().SendHashText(pack::TEXT_SQL, 7, "sql");
    EXPECT_EQ(Queued(), before + 3);
    EXPECT_TRUE(InSet(pack::TEXT_SQL, 7));
  }
}

TEST_F(TextDictionaryTest, VolumeSendsWithoutTheSession) {
  Dict().SendHashText(pack::TEXT_SQL, 1, std::string(BUFFERED_MAX - 1, 'q'));
  Step();
  clock_.Advance(60000);
  Step();
  EXPECT_EQ(SentCount(), 0u);
  EXPECT_EQ(Dict().Uploader()->BufferedLength(), BUFFERED_MAX - 1);

  Dict().SendHashText(pack::TEXT_SQL, 2, "q");
  Step();
  ASSERT_EQ(SentCount(), 1u);
  EXPECT_EQ(LastSent()->records.size(), 2u);
  EXPECT_EQ(Dict().Uploader()->BufferedLength(), 0);
}

TEST_F(TextDictionaryTest, ConnectedBatchLeavesFiveSecondsAfterTheLastSending) {
  connected_ = true;
  Dict().SendHashText(pack::TEXT_ERROR, 1, "e1");
  Step();  // sent at once: nothing was ever sent
  ASSERT_EQ(SentCount(), 1u);

  clock_.Advance(1000);
  Dict().SendHashText(pack::TEXT_ERROR, 2, "e2");
  Step();
  clock_.Advance(3999);
  Step();
  EXPECT_EQ(SentCount(), 1u);
  clock_.Advance(1);
  Step();
  ASSERT_EQ(SentCount(), 2u);
  EXPECT_EQ(Records(*LastSent()), (std::vector<Rec>{{5, 2, "e2"}}));
}

TEST_F(TextDictionaryTest, BatchHeldWhileClosedLeavesFiveSecondsAfterConnecting) {
  Dict().SendHashText(pack::TEXT_METHOD, 1, "m");
  for (int i = 0; i < 10; i++) {
    Step();
    clock_.Advance(10000);
  }
  Step();
  EXPECT_EQ(SentCount(), 0u);

  connected_ = true;
  clock_.Advance(4999);
  Step();
  EXPECT_EQ(SentCount(), 0u);
  clock_.Advance(1);
  Step();
  EXPECT_EQ(SentCount(), 1u);
}

TEST_F(TextDictionaryTest, CorrectionFromTheCollectorDoesNotHoldTheBatch) {
  connected_ = true;
  Dict().SendHashText(pack::TEXT_SQL, 1, "a");
  Step();
  Dict().SendHashText(pack::TEXT_SQL, 2, "b");
  Step();
  // The collector's clock is ten minutes behind: same hour, corrected time goes back.
  dateutil::SetServerTime(dateutil::SystemNow() - 600000, 1.0);
  clock_.Advance(5000);
  Step();
  EXPECT_EQ(SentCount(), 2u);
}

// At a new period (an hour of the corrected clock, or a text_reset) every text is sent again once:
// one sent before it is offered anew, while what is held or queued leaves at once and stays
// marked, for it reaches the collector in the new period.
TEST_F(TextDictionaryTest, NewPeriodSendsEachTextOnceMore) {
  struct Case {
    const char* name;
    std::function<void()> before;  // brings the uploader to the moment just before
    std::function<void()> trigger;
  } cases[] = {
      {"hour", [&] { clock_.Set(START + HOUR / 2 - 1); }, [&] { clock_.Advance(1); }},
      {"corrected hour",
       [&] { dateutil::SetServerTime(dateutil::SystemNow() + HOUR / 2 - 1, 1.0); },
       [&] { dateutil::SetServerTime(dateutil::SystemNow() + HOUR / 2, 1.0); }},
      {"text_reset", [] {}, [&] { Change([](Config& c) { c.TextReset = 1; }); }},
  };
  const auto offer_all = [&] {
    Dict().SendHashText(pack::TEXT_USER_AGENT, 5, "ua");
    Dict().SendHashText(pack::TEXT_STACK_ELEMENTS, 6, "st");
    Dict().SendHashText(pack::TEXT_SQL, 7, "q1");
    Dict().SendHashText(pack::TEXT_SQL, 8, "q2");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(START);
    dateutil::SetServerTime(dateutil::SystemNow(), 1.0);
    Change([](Config& conf) { conf.TextReset = 0; });
    dict_.reset();
    sent_.clear();
    connected_ = true;
    Dict().SendHashText(pack::TEXT_USER_AGENT, 5, "ua");
    Step();  // the first record leaves at once
    ASSERT_EQ(SentCount(), 1u);
    connected_ = false;  // what follows is held
    Dict().SendHashText(pack::TEXT_STACK_ELEMENTS, 6, "st");
    c.before();
    Step();
    EXPECT_EQ(SentCount(), 1u);
    // Two more queued: a step takes one of them.
    Dict().SendHashText(pack::TEXT_SQL, 7, "q1");
    Dict().SendHashText(pack::TEXT_SQL, 8, "q2");
    EXPECT_EQ(Queued(), 2);

    c.trigger();
    Step();
    ASSERT_EQ(SentCount(), 2u);
    EXPECT_EQ(Records(*LastSent()), (std::vector<Rec>{{7, 6, "st"}, {2, 7, "q1"}, {2, 8, "q2"}}));
    EXPECT_EQ(Queued(), 0);
    offer_all();
    ASSERT_EQ(Queued(), 1);  // only the text sent in the period before
    Step();
    connected_ = true;
    clock_.Advance(5000);
    Step();
    ASSERT_EQ(SentCount(), 3u);
    EXPECT_EQ(Records(*LastSent()), (std::vector<Rec>{{9, 5, "ua"}}));
    offer_all();
    EXPECT_EQ(Queued(), 0);
  }
}

// A text that another thread names as a new period begins, once the queue has been drained, goes
// once in the new period, however often it is named again.
TEST_F(TextDictionaryTest, ATextNamedAsANewPeriodBeginsGoesOnce) {
  connected_ = true;
  Dict().SendHashText(pack::TEXT_SQL, 7, "q1");
  Step();  // the first record leaves at once
  ASSERT_EQ(SentCount(), 1u);
  renewing_ = [&] { Dict().SendHashText(pack::TEXT_SQL, 8, "q2"); };
  Change([](Config& c) { c.TextReset = 1; });
  Step();
  renewing_ = nullptr;
  ASSERT_EQ(Queued(), 1);
  Dict().SendHashText(pack::TEXT_SQL, 8, "q2");
  EXPECT_EQ(Queued(), 1);
  Step();
  clock_.Advance(5000);
  Step();
  ASSERT_EQ(SentCount(), 2u);
  EXPECT_EQ(Records(*LastSent()), (std::vector<Rec>{{2, 8, "q2"}}));
  Dict().SendHashText(pack::TEXT_SQL, 8, "q2");
  EXPECT_EQ(Queued(), 0);
}

TEST_F(TextDictionaryTest, OnlyBatchesTheSendQueueTookStayMarked) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    dict_.reset();
    sent_.clear();
    accept_ = accepted;
    connected_ = true;
    Dict().SendHashText(pack::TEXT_SERVICE, 10, "svc");
    Dict().SendHashText(pack::TEXT_SQL, 10, "sql");
    Step();  // the first record leaves at once
    clock_.Advance(5000);
    Step();
    ASSERT_EQ(SentCount(), 2u);
    EXPECT_EQ(InSet(pack::TEXT_SERVICE, 10), accepted);
    EXPECT_EQ(InSet(pack::TEXT_SQL, 10), accepted);
    Dict().SendHashText(pack::TEXT_SERVICE, 10, "svc");
    Dict().SendHashText(pack::TEXT_SQL, 10, "sql");
    EXPECT_EQ(Queued(), accepted ? 0 : 2);
  }
}

TEST_F(TextDictionaryTest, ThreadBatchesUntilShutdown) {
  connected_ = true;
  Dict(true).SendText(pack::TEXT_REFERER, "http://a/");
  // The thread waits on the fake clock: move it on until the batch is handed over.
  ASSERT_TRUE(PumpUntil(clock_, [&] { return SentCount() == 1; }));
  EXPECT_EQ(LastSent()->records.at(0).Text, "http://a/");
  EXPECT_TRUE(InSet(pack::TEXT_REFERER, LastSent()->records.at(0).Hash));

  Change([](Config& c) { c.Shutdown = true; });
  ASSERT_TRUE(PumpUntil(clock_, [&] { return !Dict().Uploader()->Running(); }));
  EXPECT_FALSE(InSet(pack::TEXT_REFERER, LastSent()->records.at(0).Hash));
}

TEST_F(TextDictionaryTest, TheThreadWaitsUntilItsNextDeadline) {
  struct Case {
    const char* name;
    int64_t at;  // ms after START
    bool batch;
    bool connected;
    int64_t want;
  } cases[] = {
      {"nothing waits: at most a minute", 0, false, false, 60000},
      {"nothing waits, the hour ends sooner", HOUR / 2 - 1500, false, true, 1500},
      {"a batch on a connected session: five seconds after the last sending", 2000, true, true,
       3000},
      {"a batch on a closed session: looked at every second", 2000, true, false, 1000},
      {"a batch already due", 9000, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(START);
    dict_.reset();
    connected_ = true;
    Dict().SendHashText(pack::TEXT_SQL, 1, "a");
    Step();  // the first record leaves at once: the last sending is START
    ASSERT_EQ(SentCount(), 1u);
    connected_ = c.connected;
    if (c.batch) Dict().SendHashText(pack::TEXT_SQL, 2, "b");
    Step();
    clock_.Set(START + c.at);
    EXPECT_EQ(Dict().Uploader()->NextWait(dateutil::SystemNow()), c.want);
    sent_.clear();
  }
}

TEST_F(TextDictionaryTest, AReloadEndsTheThreadsWait) {
  Dict(true).SendHashText(pack::TEXT_SQL, 1, "a");
  ASSERT_TRUE(korvex::test::support::Eventually([&] { return Queued() == 0; }));
  ASSERT_EQ(SentCount(), 0u);  // held: the session is not connected
  // The clock stands still: only the wake of the reload lets the thread see text_reset, which
  // sends what is held.
  Change([](Config& c) { c.TextReset = 1; });
  korvex::baselib::util::sync::LoopThread::WakeAll();
  EXPECT_TRUE(korvex::test::support::Eventually([&] { return SentCount() == 1; }));
}

TEST_F(TextDictionaryTest, ThreadsNamingTheSameTextsEnqueueEachOnce) {
  TextDictionary& dict = Dict();
  std::vector<std::thread> namers;
  for (int t = 0; t < 4; t++) {
    namers.emplace_back([&] {
      for (int32_t h = 0; h < 200; h++) dict.SendHashText(pack::TEXT_SQL, h, "q");
    });
  }
  for (auto& t : namers) t.join();
  EXPECT_EQ(Queued(), 200);
}

// The real send pipeline: the batch is stamped and queued as the collector reads it.
class TextBatchWireTest : public SendQueueFixture {};

TEST_F(TextBatchWireTest, BatchBytesOnSendQueueOne) {
  Load("encrypt_level=2\n");
  net::InitSenderQueueForTest();
  net::GetTcpQueue()->Clear();
  korvex::test::support::FakeClock& clock = TestClock(START);
  {
    DataText::Hooks hooks = DataText::DefaultHooks();
    hooks.Connected = [] { return true; };
    TextDictionary dict(hooks, false);
    dict.SendText(pack::TEXT_SERVICE, "abc");
    dict.SendHashText(pack::TEXT_CRUD, -2, "");
    dict.Uploader()->Step(0);
    dict.Uploader()->Step(0);
    clock.Advance(5000);
    dict.Uploader()->Step(0);
  }
  auto* q = net::GetTcpQueue();
  ASSERT_EQ(q->Size1(), 2);
  std::vector<std::string> frames;
  for (int i = 0; i < 2; i++) {
    auto e = q->GetNoWait();
    EXPECT_EQ(e->flag, 2);
    EXPECT_TRUE(e->flush);
    frames.push_back(ToHex(e->bytes));
  }
  // type | pcode 0 | oid | time | count | div, hash, text
  EXPECT_EQ(frames[0], ToHex(Hex("07 00 | 00 | 00 00 00 00 | 00 00 01 8B CF F4 AA 40 | 01 01 |"
                                 "01 35 24 41 C2 03 61 62 63")));
  EXPECT_EQ(frames[1], ToHex(Hex("07 00 | 00 | 00 00 00 00 | 00 00 01 8B CF F4 BD C8 | 01 01 |"
                                 "0C FF FF FF FE 00")));
}

TEST_F(TextBatchWireTest, BatchRefusedBySendQueueOneIsOfferedAgain) {
  Load("net_send_queue1_size=1\n");
  net::InitSenderQueueForTest();
  net::GetTcpQueue()->Clear();
  ASSERT_TRUE(net::Send(0, std::make_shared<pack::TextPack>(), false));  // fills queue 1
  DataText::Hooks hooks = DataText::DefaultHooks();
  hooks.Connected = [] { return true; };
  TextDictionary dict(hooks, false);
  dict.SendText(pack::TEXT_SERVICE, "abc");
  dict.Uploader()->Step(0);
  EXPECT_EQ(net::GetTcpQueue()->Size1(), 1);
  EXPECT_FALSE(dict.Caches().Select(pack::TEXT_SERVICE).Contains(0x352441C2));
  dict.SendText(pack::TEXT_SERVICE, "abc");
  EXPECT_EQ(dict.Uploader()->Queue.Size(), 1);
}

}  // namespace
}  // namespace korvex::agent::data
