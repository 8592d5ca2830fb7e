#include "agent/data/ZipPackThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/counter/meter/meter.h"
#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/compressutil/compressutil.h"
#include "baselib/util/dateutil/dateutil.h"
#include "error/Error.h"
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
using PackPtr = ZipPackThread::PackPtr;

constexpr int64_t T = 1700001000000;  // 00 00 01 8B CF F4 AA 40

// A text pack of exactly `size` bytes on the wire, time-stamped `time`.
std::shared_ptr<pack::TextPack> PackOf(size_t size, int64_t time = T) {
  auto p = std::make_shared<pack::TextPack>();
  p->Time = time;
  p->AddText(pack::TextRec{1, 42, ""});
  for (int i = 0; i < 3; i++) {
    const size_t now = pack::ToBytesPack(*p).size();
    if (now == size) break;
    p->records[0].Text.resize(p->records[0].Text.size() + size - now, 't');
  }
  EXPECT_EQ(pack::ToBytesPack(*p).size(), size);
  return p;
}

// Writes part of its body, then fails.
class BrokenPack : public pack::AbstractPack {
 public:
  int16_t GetPackType() const override { return pack::PACK_TEXT; }
  void Write(baselib::io::DataOutputX& out) override {
    out.WriteInt(0x7F7F7F7F);
    throw Error("broken pack");
  }
};

class ZipPackThreadTest : public ::testing::Test {
 protected:
  ZipPackThreadTest() : clock_(TestClock(T)) {
    auto c = std::make_shared<Config>();
    c->OKIND = 3;
    c->ONODE = 4;
    auto& t = c->ConfTrace;
    t.TraceZipQueueSize = 1000;
    t.TraceZipMaxWaitTime = 1000;
    t.TraceZipMaxWait2Time = 5000;
    t.TraceZipMaxBufferSize = 1048576;
    t.TraceZipMinSize = 100;
    t.DebugTraceZipInterval = 5000;
    conf_.store(c);
  }

  // A running thread waits on the fake clock: move it on until it has left.
  ~ZipPackThreadTest() override {
    if (!zip_) return;
    zip_->Stop();
    EXPECT_TRUE(Pump([&] { return !zip_->Running(); }));
  }

  ZipPackThread::Hooks Hooks() {
    ZipPackThread::Hooks h;
    h.Config = [this] { return conf_.load(); };
    h.Send = [this](PackPtr p) {
      std::lock_guard lock(mu_);
      refused_.push_back(std::move(p));
    };
    h.SendProfile = [this](std::shared_ptr<pack::ZipPack> env) {
      std::lock_guard lock(mu_);
      envs_.push_back(std::move(env));
      env_times_.push_back(dateutil::SystemNow());
    };
    h.Pcode = [] { return int64_t{5}; };
    h.Oid = [] { return int32_t{7}; };
    h.Info = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    return h;
  }

  ZipPackThread& Zip(ZipPackThread::Kind kind = ZipPackThread::Kind::kPack) {
    if (!zip_) zip_ = std::make_unique<ZipPackThread>(Hooks(), kind);
    return *zip_;
  }

  void Change(const std::function<void(Config&)>& edit) {
    auto c = std::make_shared<Config>(*conf_.load());
    edit(*c);
    conf_.store(c);
  }

  // Hands the pack over and runs the step that takes it.
  void Feed(PackPtr p) {
    Zip().Add(std::move(p));
    Zip().Step(0);
  }
  // A step whose wait ends empty.
  void Idle() { Zip().Step(0); }

  size_t EnvCount() {
    std::lock_guard lock(mu_);
    return envs_.size();
  }

  bool Pump(const std::function<bool()>& done) { return PumpUntil(clock_, done); }
  // Moves the clock on by up to ms in steps a running thread sees one by one; true once done.
  bool PumpBy(int64_t ms, const std::function<bool()>& done) {
    for (int64_t moved = 0; !done() && moved < ms; moved += 10) {
      clock_.Advance(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return korvex::test::support::Eventually(done);
  }

  korvex::test::support::FakeClock& clock_;
  std::atomic<std::shared_ptr<const Config>> conf_;
  std::mutex mu_;
  std::vector<PackPtr> refused_;
  std::vector<std::shared_ptr<pack::ZipPack>> envs_;
  std::vector<int64_t> env_times_;
  std::vector<std::string> lines_;
  std::unique_ptr<ZipPackThread> zip_;
};

TEST_F(ZipPackThreadTest, LonePackLeavesWhenTheWaitEndsEmpty) {
  // Each kind waits on its own key; the other one is too long for the test to end in time.
  struct Case {
    ZipPackThread::Kind kind;
    int64_t wait;
    int64_t wait2;
  } cases[] = {{ZipPackThread::Kind::kPack, 60000, 20}, {ZipPackThread::Kind::kProfile, 20, 60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    zip_.reset();
    envs_.clear();
    env_times_.clear();
    Change([&](Config& conf) {
      conf.ConfTrace.TraceZipMaxWaitTime = c.wait;
      conf.ConfTrace.TraceZipMaxWait2Time = c.wait2;
    });
    Zip(c.kind).Start();
    auto p = PackOf(60);
    Zip().Add(p);
    // The wait runs on the test clock: a second of it ends only the short one.
    ASSERT_TRUE(PumpBy(1000, [&] { return EnvCount() == 1; }));
    std::lock_guard lock(mu_);
    const auto& env = *envs_[0];
    EXPECT_GE(env.Time, T);
    EXPECT_LE(env.Time, env_times_[0]);
    EXPECT_EQ(env.RecordCount, 1);
    EXPECT_EQ(env.Status, pack::UN_ZIPPED);
    EXPECT_EQ(env.Records, pack::ToBytesPack(*p));
    EXPECT_EQ(env.Pcode, 5);
    EXPECT_EQ(env.Oid, 7);
    EXPECT_EQ(env.Okind, 3);
    EXPECT_EQ(env.Onode, 4);
    EXPECT_TRUE(refused_.empty());
  }
}

// What the thread holds as shutdown ends it is sent; later packs go out alone.
TEST_F(ZipPackThreadTest, ThreadEndsAtShutdownSendingWhatItHolds) {
  Zip().Start();
  auto first = PackOf(60);
  Zip().Add(first);
  Change([](Config& c) { c.Shutdown = true; });
  // As the configuration does once it has set shutdown.
  korvex::baselib::util::sync::LoopThread::WakeAll();
  ASSERT_TRUE(Pump([&] { return !Zip().Running(); }));
  ASSERT_EQ(EnvCount(), 1u);
  EXPECT_EQ(envs_[0]->RecordCount, 1);
  EXPECT_EQ(envs_[0]->Records, pack::ToBytesPack(*first));
  auto late = PackOf(60);
  Zip().Add(late);
  EXPECT_EQ(refused_, std::vector<PackPtr>{late});
}

TEST_F(ZipPackThreadTest, AgeIsMeasuredBetweenThePacksOwnTimes) {
  struct Case {
    int64_t time;
    size_t envelopes;  // after the pack is taken
    int64_t records;   // of the last envelope
  } cases[] = {
      {T, 0, 0},        {T + 999, 0, 0},
      {T + 1000, 1, 3},  // appended, then the batch of three leaves
      {T + 1500, 1, 3},  // the first of a new batch
      {T + 2499, 1, 3}, {T + 2500, 2, 3},
      {T + 9000, 2, 3}, {T + 8000, 2, 3},  // older than the first: not aged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time - T);
    Feed(PackOf(40, c.time));
    ASSERT_EQ(EnvCount(), c.envelopes);
    if (c.envelopes > 0) {
      EXPECT_EQ(envs_.back()->RecordCount, c.records);
    }
  }
}

TEST_F(ZipPackThreadTest, BatchReachingTheBufferSizeLeavesWithItsLatestPack) {
  constexpr size_t MAX = 1048576;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<size_t> envelopes;  // after each pack
  } cases[] = {
      {"first pack reaches it", {MAX}, {1}},
      {"first pack one short", {MAX - 1}, {0}},
      {"third pack reaches it", {MAX - 100, 99, 60}, {0, 0, 1}},
      {"second pack one short", {MAX - 100, 99}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zip_.reset();
    envs_.clear();
    size_t total = 0;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      Feed(PackOf(c.sizes[i]));
      total += c.sizes[i];
      ASSERT_EQ(EnvCount(), c.envelopes[i]);
    }
    if (!envs_.empty()) {
      EXPECT_EQ(envs_[0]->RecordCount, static_cast<int64_t>(c.sizes.size()));
      auto plain = baselib::util::compressutil::UnZip(envs_[0]->Records);
      ASSERT_TRUE(plain);
      EXPECT_EQ(plain->size(), total);
    }
  }
}

TEST_F(ZipPackThreadTest, RecordsAreCompressedFromTheMinimumSizeOn) {
  for (size_t size : {99u, 100u}) {
    SCOPED_TRACE(size);
    envs_.clear();
    auto p = PackOf(size);
    Feed(p);
    Idle();
    ASSERT_EQ(EnvCount(), 1u);
    const auto& env = *envs_[0];
    const std::vector<uint8_t> plain = pack::ToBytesPack(*p);
    if (size == 99) {
      EXPECT_EQ(env.Status, pack::UN_ZIPPED);
      EXPECT_EQ(env.Records, plain);
    } else {
      EXPECT_EQ(env.Status, pack::ZIPPED);
      ASSERT_GE(env.Records.size(), 2u);
      EXPECT_EQ(env.Records[0], 0x1F);  // gzip magic
      EXPECT_EQ(env.Records[1], 0x8B);
      EXPECT_EQ(baselib::util::compressutil::UnZip(env.Records), plain);
    }
  }
}

TEST_F(ZipPackThreadTest, EnvelopeBytes) {
  Feed(PackOf(23));
  clock_.Advance(5000);
  // Envelopes carry the agent clock without the collector's correction.
  (void)dateutil::SetServerTime(T + 5000 + 777777, 1.0);
  Idle();
  (void)dateutil::SetServerTime(dateutil::SystemNow(), 1.0);
  ASSERT_EQ(EnvCount(), 1u);
  // type | long header: 9, pcode 5, oid 7, okind 3, onode 4, time T+5000 |
  // status 0 | count 1 | blob of 23: the text pack (short header, time T, one empty text)
  EXPECT_EQ(ToHex(pack::ToBytesPack(*envs_[0])),
            ToHex(Hex("17 0B | 09 01 05 00 00 00 07 00 00 00 03 00 00 00 04 "
                      "00 00 01 8B CF F4 BD C8 | 00 | 01 01 | 17 |"
                      "07 00 00 00 00 00 00 00 00 01 8B CF F4 AA 40 01 01 01 00 00 00 2A 00")));
}

TEST_F(ZipPackThreadTest, FullQueueSendsThePackAloneAndTheDebugLineCountsIt) {
  Change([](Config& c) {
    c.ConfTrace.DebugTraceZipEnabled = true;
    c.ConfTrace.DebugTraceZipInterval = 0;
  });
  for (int i = 0; i < 1000; i++) Zip().Add(PackOf(23));
  auto extra = PackOf(23);
  Zip().Add(extra);
  ASSERT_EQ(refused_.size(), 1u);
  EXPECT_EQ(refused_[0], extra);
  EXPECT_EQ(Zip().NoZipSent(), 1);

  for (int i = 0; i < 1000; i++) Zip().Step(0);
  Idle();
  ASSERT_EQ(EnvCount(), 1u);
  EXPECT_EQ(envs_[0]->RecordCount, 1000);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "ZipPackTrhead \x1b[32mzip_sent=0 records=1000 | 23000=>" +
                           std::to_string(envs_[0]->Records.size()) +
                           " queue=0 no_zip_sent=1\x1b[0m");
}

TEST_F(ZipPackThreadTest, DebugLineInterval) {
  struct Case {
    int64_t interval;
    std::vector<std::string> counts;  // zip_sent of each line written
  } cases[] = {
      {0, std::vector<std::string>(12, "zip_sent=0 ")},
      // Envelopes each second: lines at the first and after more than 5 s.
      {5000, {"zip_sent=1 ", "zip_sent=6 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    zip_.reset();
    lines_.clear();
    Change([&](Config& conf) {
      conf.ConfTrace.DebugTraceZipEnabled = true;
      conf.ConfTrace.DebugTraceZipInterval = c.interval;
    });
    for (int i = 0; i < 12; i++) {
      Feed(PackOf(23));
      Idle();
      clock_.Advance(1000);
    }
    ASSERT_EQ(lines_.size(), c.counts.size());
    for (size_t i = 0; i < lines_.size(); i++) {
      EXPECT_NE(lines_[i].find(c.counts[i]), std::string::npos) << lines_[i];
      EXPECT_EQ(lines_[i].find("no_zip_sent"), std::string::npos);
    }
  }
}

TEST_F(ZipPackThreadTest, ReloadAppliesTheQueueSize) {
  Change([](Config& c) { c.ConfTrace.TraceZipQueueSize = 10; });
  Zip().Run();
  for (int i = 0; i < 11; i++) Zip().Add(PackOf(23));
  EXPECT_EQ(Zip().Queue.Size(), 10);
  EXPECT_EQ(refused_.size(), 1u);
}

TEST_F(ZipPackThreadTest, AddAllQueuesWhatFitsInOrderAndSendsTheRestAlone) {
  Change([](Config& c) { c.ConfTrace.TraceZipQueueSize = 3; });
  auto first = PackOf(23);
  Zip().Add(first);
  std::vector<PackPtr> packs = {PackOf(24), PackOf(25), PackOf(26), PackOf(27)};
  const std::vector<PackPtr> given = packs;
  Zip().AddAll(packs);
  EXPECT_EQ(Zip().Queue.Size(), 3);
  EXPECT_EQ(refused_, (std::vector<PackPtr>{given[2], given[3]}));
  EXPECT_EQ(Zip().NoZipSent(), 2);

  // One step takes all three into the batch, in order: 72 bytes, under the size for gzip.
  Zip().Step(0);
  EXPECT_EQ(Zip().Queue.Size(), 0);
  Idle();
  ASSERT_EQ(EnvCount(), 1u);
  EXPECT_EQ(envs_[0]->RecordCount, 3);
  std::vector<uint8_t> want = pack::ToBytesPack(*first);
  for (const PackPtr& p : {given[0], given[1]}) {
    const auto bytes = pack::ToBytesPack(*p);
    want.insert(want.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(envs_[0]->Records, want);
}

TEST_F(ZipPackThreadTest, AddWaitBlocksUntilThereIsRoom) {
  Change([](Config& c) { c.ConfTrace.TraceZipQueueSize = 1; });
  Zip().Add(PackOf(23));
  Zip().AddWait(PackOf(23), 0);  // dropped
  EXPECT_EQ(Zip().Queue.Size(), 1);
  EXPECT_TRUE(refused_.empty());

  // The waiting producer is woken by the take that makes room.
  auto waiting = PackOf(24);
  std::atomic<bool> added{false};
  std::thread producer([&] {
    Zip().AddWait(waiting, 50);
    added = true;
  });
  EXPECT_EQ(Zip().Queue.Size(), 1);
  Zip().Step(0);  // makes room
  producer.join();
  EXPECT_TRUE(added);
  EXPECT_EQ(Zip().Queue.GetNoWait(), waiting);

  // Once the thread is told to stop, a waiting producer gives up.
  Zip().Add(PackOf(23));
  std::thread stuck([&] { Zip().AddWait(PackOf(23), 50); });
  Zip().Stop();
  stuck.join();
  EXPECT_EQ(Zip().Queue.Size(), 1);
}

TEST_F(ZipPackThreadTest, FailedWriteKeepsOnlyWholePacks) {
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  const int64_t dropped = meter.SendDropped();
  auto good = PackOf(30);
  Feed(good);
  // Taken in one step with the packs around it: only the broken one is lost, and counted.
  Zip().Add(std::make_shared<BrokenPack>());
  Zip().Add(PackOf(25));
  Zip().Step(0);
  Idle();
  ASSERT_EQ(EnvCount(), 1u);
  EXPECT_EQ(envs_[0]->RecordCount, 2);
  auto records = envs_[0]->GetRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(meter.SendDropped(), dropped + 1);
}

TEST_F(ZipPackThreadTest, FlushSendsTheBatch) {
  Feed(PackOf(23));
  Feed(PackOf(23));
  EXPECT_EQ(EnvCount(), 0u);
  Zip().flush();
  ASSERT_EQ(EnvCount(), 1u);
  EXPECT_EQ(envs_[0]->RecordCount, 2);
}

// The profile zip thread's envelopes are compressed by its helper: they still leave in the order
// of their packs, each its own gzip stream of exactly its records.
TEST_F(ZipPackThreadTest, SecondThreadSendsEnvelopesInOrderWithTheirOwnBytes) {
  Change([](Config& c) { c.ConfTrace.TraceZipMaxBufferSize = 400; });
  Zip(ZipPackThread::Kind::kProfile).Start();
  std::vector<uint8_t> want;
  for (int i = 0; i < 600; i++) {
    auto p = PackOf(60, T + i);
    const std::vector<uint8_t> bytes = pack::ToBytesPack(*p);
    want.insert(want.end(), bytes.begin(), bytes.end());
    Zip().Add(std::move(p));
  }
  // The last batch leaves when the thread's wait ends empty.
  ASSERT_TRUE(Pump([&] {
    std::lock_guard lock(mu_);
    int64_t records = 0;
    for (const auto& env : envs_) records += env->RecordCount;
    return records == 600;
  }));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(refused_.empty());
  ASSERT_GT(envs_.size(), 50u);
  std::vector<uint8_t> got;
  int64_t records = 0;
  for (const auto& env : envs_) {
    // A batch the thread's wait cut short may stay under the size for gzip.
    const auto plain = env->Status == pack::ZIPPED
                           ? baselib::util::compressutil::UnZip(env->Records)
                           : std::optional(env->Records);
    ASSERT_TRUE(plain);
    if (env->Status == pack::ZIPPED) {
      EXPECT_EQ(env->Records, baselib::util::compressutil::DoZip(*plain));
    } else {
      EXPECT_LT(plain->size(), 100u);
    }
    EXPECT_EQ(env->Pcode, 5);
    EXPECT_EQ(env->Oid, 7);
    got.insert(got.end(), plain->begin(), plain->end());
    records += env->RecordCount;
  }
  EXPECT_EQ(records, 600);
  EXPECT_EQ(got, want);
}

// While the helper compresses an envelope, the thread holds the next batch until that envelope
// is sent, so the queue fills and refuses: those packs go out alone and are counted. Stopped
// meanwhile, the thread still sends every pack it took, in order: the envelope being compressed,
// then the batch and the queue.
TEST_F(ZipPackThreadTest, HelperBehindHoldsOneEnvelopeAndTheFullQueueRefuses) {
  struct Case {
    const char* name;
    bool stop;  // before the helper catches up
  } cases[] = {
      {"catches up", false},
      {"stopped", true},
  };
  Change([](Config& c) {
    c.ConfTrace.TraceZipMaxBufferSize = 100;  // every pack makes an envelope
    c.ConfTrace.TraceZipQueueSize = 10;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zip_.reset();
    envs_.clear();
    refused_.clear();
    auto open = std::make_shared<std::promise<void>>();
    auto zips = std::make_shared<std::atomic<int>>(0);
    ZipPackThread::Hooks h = Hooks();
    h.Zip = [gate = open->get_future().share(), zips](std::span<const uint8_t> records) {
      if (zips->fetch_add(1) == 0) gate.wait();
      return baselib::util::compressutil::DoZip(records);
    };
    zip_ = std::make_unique<ZipPackThread>(h, ZipPackThread::Kind::kProfile);
    zip_->Start();
    std::vector<PackPtr> packs;
    for (int i = 0; i < 16; i++) packs.push_back(PackOf(100, T + i));

    // Taken in one step: the first is being compressed, the second's batch is held back.
    std::vector<PackPtr> first_two(packs.begin(), packs.begin() + 2);
    zip_->AddAll(first_two);
    ASSERT_TRUE(korvex::test::support::Eventually(
        [&] { return zips->load() == 1 && zip_->Queue.Size() == 0; }));
    for (int i = 2; i < 12; i++) zip_->Add(packs[i]);
    // Nothing more is taken: a thread not held back would empty the queue.
    EXPECT_FALSE(korvex::test::support::Eventually([&] { return zip_->Queue.Size() < 10; },
                                                   std::chrono::milliseconds(200)));
    for (int i = 12; i < 16; i++) zip_->Add(packs[i]);
    EXPECT_EQ(zip_->Queue.Size(), 10);
    EXPECT_EQ(zip_->NoZipSent(), 4);
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(refused_, std::vector<PackPtr>(packs.begin() + 12, packs.end()));
    }

    if (c.stop) zip_->Stop();
    open->set_value();
    std::vector<uint8_t> want;
    for (int i = 0; i < 12; i++) {
      const std::vector<uint8_t> bytes = pack::ToBytesPack(*packs[i]);
      want.insert(want.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> got;
    ASSERT_TRUE(korvex::test::support::Eventually([&] {
      std::lock_guard lock(mu_);
      got.clear();
      for (const auto& env : envs_) {
        const auto plain = baselib::util::compressutil::UnZip(env->Records);
        if (plain) got.insert(got.end(), plain->begin(), plain->end());
      }
      return got.size() >= want.size();
    }));
    EXPECT_EQ(got, want);
    std::lock_guard lock(mu_);
    for (const auto& env : envs_) EXPECT_EQ(env->Status, pack::ZIPPED);
    if (!c.stop) {
      EXPECT_EQ(envs_.size(), 12u);
    }
  }
}

class ZipPackSingletonTest : public korvex::test::support::ConfigFixture {};

TEST_F(ZipPackSingletonTest, OneInstanceObservingTheQueueSize) {
  (void)TestClock(T);
  Load("profile_zip_queue_size=7\n");
  ZipPackThread& zip = GetInstanceZipPackThread();
  EXPECT_EQ(&zip, &GetInstanceZipPackThread());
  EXPECT_TRUE(zip.Running());
  EXPECT_EQ(zip.Queue.GetCapacity(), 7);
  // In place: the running thread must never meet a record being made anew.
  Reload("profile_zip_queue_size=10\n");
  EXPECT_EQ(zip.Queue.GetCapacity(), 10);
  // Its thread must not outlive the configuration of this test.
  zip.Stop();
  zip.Join();
  EXPECT_FALSE(zip.Running());
}

// The process's send pipeline behind the default hooks.
class ZipPackWireTest : public SendQueueFixture {};

TEST_F(ZipPackWireTest, EnvelopeOnQueueTwoWithFlagZeroAndRefusedPackOnQueueOne) {
  Load("encrypt_level=2\nprofile_zip_queue_size=1\n");
  net::InitSenderQueueForTest();
  auto* q = net::GetTcpQueue();
  q->Clear();
  ZipPackThread zip(ZipPackThread::DefaultHooks());
  auto batched = PackOf(23);
  auto alone = PackOf(24);
  zip.Add(batched);
  zip.Add(alone);
  ASSERT_EQ(q->Size1(), 1);
  auto e1 = q->GetNoWait();
  EXPECT_EQ(e1->bytes, pack::ToBytesPack(*alone));
  EXPECT_EQ(e1->flag, 1);

  zip.Step(0);
  zip.Step(0);
  ASSERT_EQ(q->Size2(), 1);
  auto e2 = q->GetNoWait();
  EXPECT_EQ(e2->flag, 0);
  EXPECT_FALSE(e2->flush);
  const auto queued = pack::ToPack(e2->bytes);
  auto* env = dynamic_cast<pack::ZipPack*>(queued.get());
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->Records, pack::ToBytesPack(*batched));
}

}  // namespace
}  // namespace korvex::agent::data
