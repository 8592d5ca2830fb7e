#include "agent/trace/ProfileLargeCollector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "agent/trace/ProfileStepThread.h"
#include "agent/trace/TraceContext.h"
#include "agent/trace/ZipProfileThread.h"
#include "agent/trace/trace_testing.h"
#include "baselib/io/DataInputX.h"
#include "baselib/lang/pack/ProfileStepSplitPack.h"
#include "baselib/lang/pack/ZipPack.h"
#include "baselib/lang/step/step.h"
#include "baselib/util/compressutil/compressutil.h"
#include "test/support/ConfigFixture.h"
#include "test/support/RecordingSink.h"
#include "test/support/TestClock.h"

namespace korvex::agent::trace {
namespace {

namespace pack = korvex::baselib::lang::pack;
using korvex::test::support::RecordingSink;
using tracetest::Hashes;
using tracetest::Indexes;
using tracetest::Method;

constexpr int64_t T = 1700001000000;

// A chunking collector over a step-split thread that feeds a profile zip thread, none of them
// running: the test turns their steps.
class LargeCollectorTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    (void)korvex::test::support::TestClock(T);
  }

  void Make(const char* conf, int64_t chunk) {
    Load(conf);
    zip_ = std::make_unique<ZipProfileThread>(ZipProfileThread::DefaultHooks(sink_),
                                              ZipProfileThread::Kind::kProfile);
    ProfileStepThread::Hooks h = ProfileStepThread::DefaultHooks();
    h.ToZip = [this](ProfileStepThread::PackPtr p) { zip_->Add(std::move(p)); };
    steps_ = std::make_unique<ProfileStepThread>(h);
    ctx_.Txid = 0x1234;
    collector_ = std::make_unique<ProfileLargeCollector>(&ctx_, chunk, *steps_);
  }

  // Every queued chunk through the step-split thread, then the zip thread until it falls quiet:
  // the packs inside the zip packs sent.
  std::vector<std::shared_ptr<pack::ProfileStepSplitPack>> Ship() {
    while (steps_->Queue.Size() > 0) steps_->Step(0);
    while (zip_->Queue.Size() > 0) zip_->Step(0);
    zip_->Step(0);
    std::vector<std::shared_ptr<pack::ProfileStepSplitPack>> out;
    for (const auto& sent : sink_.Take()) {
      EXPECT_EQ(sent.route, RecordingSink::Route::kZip);
      // The agent reads no step-split pack back: the records are read here one by one.
      const auto& env = static_cast<const pack::ZipPack&>(*sent.pack);
      std::vector<uint8_t> plain = env.Records;
      if (env.Status == pack::ZIPPED) plain = *korvex::baselib::util::compressutil::UnZip(plain);
      korvex::baselib::io::DataInputX in(plain);
      for (int64_t i = 0; i < env.RecordCount; i++) {
        EXPECT_EQ(in.ReadShort(), pack::PACK_PROFILE_STEP_SPLIT);
        auto p = std::make_shared<pack::ProfileStepSplitPack>();
        p->Read(in);
        out.push_back(p);
      }
      EXPECT_EQ(in.Available(), 0);
    }
    return out;
  }

  RecordingSink sink_;
  TraceContext ctx_;
  std::unique_ptr<ZipProfileThread> zip_;
  std::unique_ptr<ProfileStepThread> steps_;
  std::unique_ptr<ProfileLargeCollector> collector_;
};

TEST_F(LargeCollectorTest, FullChunksShipAheadAsStepSplitPacks) {
  struct Case {
    int steps;
    std::vector<int32_t> kept;  // hashes of GetSteps
    int32_t splitCount;
  } cases[] = {
      {10, {8, 9}, 2},
      {4, {0, 1, 2, 3}, 0},  // a chunk ships only when a further step comes
      {8, {4, 5, 6, 7}, 1},
      {0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    Make("", 4);
    for (int i = 0; i < c.steps; i++) collector_->Add(Method(i));
    EXPECT_EQ(Hashes(collector_->GetSteps()), c.kept);
    EXPECT_EQ(collector_->GetSplitCount(), c.splitCount);
    EXPECT_EQ(collector_->HasStep(), c.steps > 0);

    auto packs = Ship();
    ASSERT_EQ(packs.size(), static_cast<size_t>(c.splitCount));
    for (int32_t i = 0; i < c.splitCount; i++) {
      const auto& p = *packs[static_cast<size_t>(i)];
      EXPECT_EQ(p.Inx, i);
      EXPECT_EQ(p.Txid, 0x1234);
      EXPECT_EQ(p.Time, T);
      // The chunk's four steps, numbered on across chunks.
      StepList chunk;
      for (int32_t h = 4 * i; h < 4 * i + 4; h++) {
        auto st = Method(h);
        st->Index = h;
        st->Parent = -1;
        chunk.push_back(st);
      }
      EXPECT_EQ(p.Steps, korvex::baselib::lang::step::ToBytesStep(chunk));
    }
  }
}

TEST_F(LargeCollectorTest, ChunksLostOnAFullQueueAreNotCounted) {
  Make("trace_txsplit_queue_size=1\n", 4);
  for (int i = 0; i < 13; i++) collector_->Add(Method(i));
  // Chunk 0 waits in the queue; the chunks cut at the 9th and the 13th step were refused.
  EXPECT_EQ(collector_->GetSplitCount(), 1);
  EXPECT_EQ(Ship().size(), 1u);
  for (int i = 13; i < 17; i++) collector_->Add(Method(i));
  EXPECT_EQ(collector_->GetSplitCount(), 2);
  auto packs = Ship();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->Inx, 1) << "the numbers of the chunks sent stay consecutive";
  EXPECT_EQ(Hashes(collector_->GetSteps()), (std::vector<int32_t>{16}));
}

TEST_F(LargeCollectorTest, PushedStepIsStoredAtItsPop) {
  Make("", 4);
  tracetest::ExpectPushedStepStoredAtItsPop(*collector_);
}

TEST_F(LargeCollectorTest, RunningThreadsCarryAChunkToTheSink) {
  Make("profile_zip_max_wait_time=20\n", 2);
  zip_->Start();
  steps_->Start();
  for (int i = 0; i < 3; i++) collector_->Add(Method(i));
  // The zip thread's wait runs on the test clock.
  ASSERT_TRUE(korvex::test::support::PumpUntil(korvex::test::support::TestClock(T), [&] {
    return sink_.WaitFor(1, std::chrono::milliseconds(0));
  }));
  steps_->Stop();
  zip_->Stop();
  steps_->Join();
  zip_->Join();
  auto packs = Ship();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->Inx, 0);
  EXPECT_EQ(packs[0]->Txid, 0x1234);
}

TEST_F(LargeCollectorTest, StepSplitThreadRunsAndObservesItsQueueSize) {
  Load("trace_txsplit_queue_size=3\n");
  ProfileStepThread& thread = GetInstanceProfileStepThread();
  EXPECT_EQ(&thread, &GetInstanceProfileStepThread());
  EXPECT_EQ(thread.Queue.GetCapacity(), 3);
  // In place: the running thread must never meet a record being made anew.
  Reload("trace_txsplit_queue_size=0\n");
  EXPECT_EQ(thread.Queue.GetCapacity(), 1000) << "a queue without a bound is not made";
  EXPECT_TRUE(thread.Running());
  // Its thread must not outlive the configuration of this test.
  thread.Stop();
  thread.Join();
  EXPECT_FALSE(thread.Running());
}

}  // namespace
}  // namespace korvex::agent::trace
