#include "agent/trace/ZipProfileThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/trace/ProfileSender.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/util/compressutil/compressutil.h"
#include "test/support/ConfigFixture.h"
#include "test/support/RecordingSink.h"
#include "test/support/TestClock.h"

namespace korvex::agent::trace {
namespace {

namespace pack = korvex::baselib::lang::pack;
using korvex::test::support::RecordingSink;
using Route = RecordingSink::Route;

constexpr int64_t kZipTime = 1700001000000;

// A profile pack of exactly `size` bytes on the wire.
std::shared_ptr<pack::ProfilePack> ProfileOf(size_t size) {
  auto p = std::make_shared<pack::ProfilePack>();
  p->Time = kZipTime;
  p->Transaction.Txid = 77;
  const size_t bare = pack::ToBytesPack(*p).size();
  EXPECT_LE(bare, size);
  EXPECT_LE(size - bare, 253u);  // one length byte either way
  p->Steps.assign(size - bare, 0x11);
  EXPECT_EQ(pack::ToBytesPack(*p).size(), size);
  return p;
}

class ZipProfileThreadTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    (void)korvex::test::support::TestClock(kZipTime);
  }

  ZipProfileThread& Zip(const char* conf = "") {
    Load(conf);
    ZipProfileThread::Hooks h = ZipProfileThread::DefaultHooks(sink_);
    h.Info = [this](const std::string& line) { lines_.push_back(line); };
    if (zipFails_) h.Zip = [](auto) { return std::optional<std::vector<uint8_t>>(); };
    zip_ = std::make_unique<ZipProfileThread>(h, ZipProfileThread::Kind::kProfile);
    return *zip_;
  }

  // The packs go in, then the queue falls quiet.
  void FeedAndIdle(const std::vector<std::shared_ptr<pack::ProfilePack>>& packs) {
    for (const auto& p : packs) zip_->Add(p);
    for (size_t i = 0; i <= packs.size(); i++) zip_->Step(0);
  }

  RecordingSink sink_;
  bool zipFails_ = false;
  std::vector<std::string> lines_;
  std::unique_ptr<ZipProfileThread> zip_;
};

TEST_F(ZipProfileThreadTest, LoneBatchIsCompressedFromTheMinimumSize) {
  struct Case {
    size_t size;
    bool zipFails;
    uint8_t status;
  } cases[] = {
      {80, false, pack::UN_ZIPPED},
      {99, false, pack::UN_ZIPPED},
      {100, false, pack::ZIPPED},
      // The batch goes out plain rather than being lost.
      {100, true, pack::UN_ZIPPED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.zipFails ? " failing gzip" : ""));
    zipFails_ = c.zipFails;
    Zip();
    auto p = ProfileOf(c.size);
    FeedAndIdle({p});
    auto sent = sink_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].route, Route::kZip);
    EXPECT_FALSE(sent[0].flush);
    const auto& env = static_cast<const pack::ZipPack&>(*sent[0].pack);
    EXPECT_EQ(env.Status, c.status);
    EXPECT_EQ(env.RecordCount, 1);
    const std::vector<uint8_t> plain = pack::ToBytesPack(*p);
    if (c.status == pack::ZIPPED) {
      EXPECT_EQ(korvex::baselib::util::compressutil::UnZip(env.Records), plain);
    } else {
      EXPECT_EQ(env.Records, plain);
    }
    auto records = env.GetRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(static_cast<pack::ProfilePack&>(*records[0]).Transaction.Txid, 77);
  }
}

TEST_F(ZipProfileThreadTest, FullQueueFallsBackToTheOrdinarySend) {
  Zip("profile_zip_queue_size=1\n");
  auto kept = ProfileOf(80);
  auto refused = ProfileOf(80);
  zip_->Add(kept);
  zip_->Add(refused);
  EXPECT_EQ(zip_->NoZipSent(), 1);
  auto sent = sink_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].route, Route::kSend);
  EXPECT_EQ(sent[0].pack, refused);

  zip_->Step(0);  // takes the queued pack
  zip_->Step(0);  // falls quiet
  sent = sink_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].route, Route::kZip);
  EXPECT_EQ(static_cast<const pack::ZipPack&>(*sent[0].pack).RecordCount, 1);
}

// Every pack the trace road writes before it travels carries the transactions it holds, so that
// losing it anywhere on the way (refused by the full send queue, left at the stop, lost with a
// connection) counts them: a profile as one transaction whichever class wrote its bytes, an
// envelope as the sum of its records, on every road a profile takes to the send queues.
TEST_F(ZipProfileThreadTest, EveryPackWrittenAheadCarriesItsTransactions) {
  const auto written = [](int64_t txid, size_t desc) {
    pack::ProfilePack p;
    p.Time = kZipTime;
    p.Transaction.Txid = txid;
    auto m = std::make_shared<korvex::baselib::lang::step::MessageStep>();
    m->Desc = std::string(desc, 'd');
    return WriteProfile(p, StepList{m});
  };
  struct Case {
    const char* road;
    const char* conf;
    // Hands packs to the thread Zip() made; the packs it sent itself, if any.
    std::function<std::vector<ZipProfileThread::PackPtr>(ZipProfileThread&)> feed;
    pack::Contents carried;  // summed over every pack that reached the sink
  };
  const Case cases[] = {
      {"a profile pack, straight to the profile queue",
       "",
       [](ZipProfileThread&) { return std::vector<ZipProfileThread::PackPtr>{ProfileOf(80)}; },
       {.transactions = 1}},
      {"a profile the worker wrote, straight to the send",
       "",
       [&](ZipProfileThread&) { return std::vector<ZipProfileThread::PackPtr>{written(1, 10)}; },
       {.transactions = 1}},
      {"an envelope of written profiles, plain",
       "profile_zip_min_size=1000000\n",
       [&](ZipProfileThread& z) {
         for (int64_t id = 1; id <= 3; id++) z.Add(written(id, 10));
         for (int i = 0; i < 4; i++) z.Step(0);
         return std::vector<ZipProfileThread::PackPtr>{};
       },
       {.transactions = 3}},
      {"an envelope of written profiles, compressed",
       "profile_zip_min_size=100\n",
       [&](ZipProfileThread& z) {
         std::vector<ZipProfileThread::PackPtr> batch;
         for (int64_t id = 1; id <= 40; id++) batch.push_back(written(id, 500));
         z.AddAll(batch);
         for (int i = 0; i < 42; i++) z.Step(0);
         return std::vector<ZipProfileThread::PackPtr>{};
       },
       {.transactions = 40}},
      {"written profiles the full zip queue refused",
       "profile_zip_queue_size=1\n",
       [&](ZipProfileThread& z) {
         std::vector<ZipProfileThread::PackPtr> batch;
         for (int64_t id = 1; id <= 3; id++) batch.push_back(written(id, 10));
         z.AddAll(batch);
         return std::vector<ZipProfileThread::PackPtr>{};
       },
       // Two went out alone; the one queued waits in the thread.
       {.transactions = 2}},
      {"the envelope the thread's end sends",
       "",
       [&](ZipProfileThread& z) {
         for (int64_t id = 1; id <= 5; id++) z.Add(written(id, 10));
         z.Start();
         z.Stop();
         z.Join();
         return std::vector<ZipProfileThread::PackPtr>{};
       },
       {.transactions = 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    ZipProfileThread& z = Zip(c.conf);
    pack::Contents carried;
    for (const auto& p : c.feed(z)) carried += p->Carries();
    for (const auto& sent : sink_.Take()) carried += sent.pack->Carries();
    EXPECT_EQ(carried, c.carried) << "transactions " << carried.transactions << ", packs "
                                  << carried.packs;
    zip_.reset();
    (void)sink_.Take();
  }
}

TEST_F(ZipProfileThreadTest, DebugLines) {
  struct Case {
    const char* conf;
    std::string line;
  } cases[] = {
      {"debug_profile_zip_enabled=true\ndebug_profile_zip_interval=0\n",
       "PROFILE \x1b[32m status= 0  records= 1  |  80 => 80  queue= 0\n\x1b[0m"},
      {"debug_profile_zip_enabled=true\n",
       "PROFILE \x1b[32mzip_sent=1 records=1 | 80=>80 queue=0 no_zip_sent=0\x1b[0m"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    lines_.clear();
    Zip(c.conf);
    FeedAndIdle({ProfileOf(80)});
    if (c.line.empty()) {
      EXPECT_TRUE(lines_.empty());
    } else {
      EXPECT_EQ(lines_, std::vector<std::string>{c.line});
    }
  }
}

TEST_F(ZipProfileThreadTest, OneInstanceObservingTheQueueSize) {
  Load("profile_zip_queue_size=7\n");
  ZipProfileThread& zip = GetInstanceZipProfileThread();
  EXPECT_EQ(&zip, &GetInstanceZipProfileThread());
  EXPECT_NE(&zip, &korvex::agent::data::GetInstanceZipPackThread());
  EXPECT_TRUE(zip.Running());
  EXPECT_EQ(zip.Queue.GetCapacity(), 7);
  // In place: the running thread must never meet a record being made anew.
  Reload("profile_zip_queue_size=10\n");
  EXPECT_EQ(zip.Queue.GetCapacity(), 10);
  Reload("profile_zip_queue_size=0\n");
  EXPECT_EQ(zip.Queue.GetCapacity(), 1000) << "a queue without a bound is not made";
  // Its thread must not outlive the configuration of this test.
  for (ZipProfileThread* t : {&zip, &korvex::agent::data::GetInstanceZipPackThread()}) {
    t->Stop();
    t->Join();
    EXPECT_FALSE(t->Running());
  }
}

}  // namespace
}  // namespace korvex::agent::trace
