#include "agent/trace/DBConnPool.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "agent/counter/meter/meter.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/util/hash/hash.h"
#include "test/support/RecordingSink.h"
#include "test/support/TestLogHome.h"
#include "test/support/Wait.h"

namespace korvex::agent::trace {
namespace {

using Fed = std::tuple<int32_t, int32_t, int32_t>;

class DBConnPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { korvex::test::support::UseProgramLogHome(); }

  std::unique_ptr<DBConnPool> Make(std::chrono::milliseconds delay = std::chrono::hours(1)) {
    return std::make_unique<DBConnPool>(
        sink_,
        [this](int32_t u, int32_t a, int32_t i) {
          std::lock_guard lock(mu_);
          fed_.emplace_back(u, a, i);
        },
        delay);
  }
  std::vector<Fed> Fed_() {
    std::lock_guard lock(mu_);
    return fed_;
  }

  korvex::test::support::RecordingSink sink_;
  std::mutex mu_;
  std::vector<Fed> fed_;
};

const int32_t kPool = korvex::baselib::util::hash::HashStr("jdbc:pg://db/app");

TEST_F(DBConnPoolTest, SamplesOfOnePoolAreSummedAndEachIsSent) {
  auto pools = Make();
  pools->AddDBConnPool(10, "jdbc:pg://db/app", 3, 2);
  pools->AddDBConnPool(11, "jdbc:pg://db/app", 1, 4);
  pools->AddDBConnPool(11, "jdbc:pg://db/other", 5, 0);
  EXPECT_TRUE(Fed_().empty());
  pools->Flush();
  EXPECT_EQ(Fed_(),
            (std::vector<Fed>{{kPool, 4, 6},
                              {korvex::baselib::util::hash::HashStr("jdbc:pg://db/other"), 5, 0}}));

  const auto sent = sink_.Take();
  ASSERT_EQ(sent.size(), 3u);
  const auto* p =
      dynamic_cast<const korvex::baselib::lang::pack::TagCountPack*>(sent[1].pack.get());
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(sent[1].flush);
  EXPECT_EQ(p->Category, "db_pool_detail");
  EXPECT_EQ(p->GetTag("pool"), "jdbc:pg://db/app");
  EXPECT_EQ(p->Tags.GetLong("pid"), 11);
  EXPECT_EQ(p->GetLong("act"), 1);
  EXPECT_EQ(p->GetLong("idle"), 4);
  const auto texts = sink_.Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].kind, 3);
  EXPECT_EQ(texts[0].hash, kPool);
  EXPECT_EQ(texts[0].text, "jdbc:pg://db/app");
}

TEST_F(DBConnPoolTest, SampleAfterTheFlushBelongsToTheNextBatch) {
  auto pools = Make();
  pools->AddDBConnPool(10, "jdbc:pg://db/app", 3, 2);
  pools->Flush();
  pools->AddDBConnPool(11, "jdbc:pg://db/app", 1, 4);
  pools->Flush();
  pools->Flush();  // nothing open: nothing fed
  EXPECT_EQ(Fed_(), (std::vector<Fed>{{kPool, 3, 2}, {kPool, 1, 4}}));
}

TEST_F(DBConnPoolTest, SumsStayInRangeAndPoolsAreBounded) {
  auto pools = Make();
  pools->AddDBConnPool(1, "jdbc:pg://db/app", 2147483647, 0);
  pools->AddDBConnPool(2, "jdbc:pg://db/app", 5, 0);
  for (size_t i = 0; i < DBConnPool::MAX_POOLS; ++i) {
    pools->AddDBConnPool(1, "pool" + std::to_string(i), 1, 1);
  }
  pools->Flush();
  const auto fed = Fed_();
  ASSERT_EQ(fed.size(), DBConnPool::MAX_POOLS);
  EXPECT_EQ(fed[0], (Fed{kPool, 2147483647, 0}));
}

TEST_F(DBConnPoolTest, TimerHandsTheBatchOverAndTheNextSampleStartsAnother) {
  auto pools = Make(std::chrono::milliseconds(20));
  pools->AddDBConnPool(10, "jdbc:pg://db/app", 3, 2);
  pools->AddDBConnPool(11, "jdbc:pg://db/app", 1, 4);
  ASSERT_TRUE(korvex::test::support::Eventually([&] { return Fed_().size() == 1; }));
  pools->AddDBConnPool(10, "jdbc:pg://db/app", 7, 0);
  ASSERT_TRUE(korvex::test::support::Eventually([&] { return Fed_().size() == 2; }));
  EXPECT_EQ(Fed_(), (std::vector<Fed>{{kPool, 4, 6}, {kPool, 7, 0}}));
}

TEST_F(DBConnPoolTest, OpenBatchIsHandedOverWhenTheTimerStops) {
  auto pools = Make();
  pools->AddDBConnPool(10, "jdbc:pg://db/app", 3, 2);
  pools.reset();
  EXPECT_EQ(Fed_(), (std::vector<Fed>{{kPool, 3, 2}}));
}

TEST_F(DBConnPoolTest, SumsReachTheConnectionPoolMeter) {
  auto& meter = korvex::agent::counter::meter::GetInstanceConnPool();
  (void)meter.GetBucketReset();
  DBConnPool pools(sink_, {}, std::chrono::hours(1));
  pools.AddDBConnPool(10, "jdbc:pg://db/app", 3, 2);
  pools.AddDBConnPool(11, "jdbc:pg://db/app", 1, 4);
  pools.Flush();
  auto bucket = meter.GetBucketReset();
  EXPECT_EQ(bucket->GetActiveMap().Get(kPool), 4);
  EXPECT_EQ(bucket->GetIdleMap().Get(kPool), 6);
  EXPECT_EQ(bucket->GetActiveMap().Size(), 1);
}

}  // namespace
}  // namespace korvex::agent::trace
