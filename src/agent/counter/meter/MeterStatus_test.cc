/*
 * Checks three meters by feeding them known samples and comparing what their reset calls return.
 * The status cases run against one meter that is emptied after each status, then again with the
 * per-status table switched off. The gateway and connection pool cases also check that a second
 * reset finds nothing left.
 */
#include "agent/counter/meter/MeterStatus.h"

#include <gtest/gtest.h>

#include "agent/counter/meter/MeterConnPool.h"
#include "agent/counter/meter/MeterGateway.h"
#include "test/support/ConfigFixture.h"

namespace korvex::agent::counter::meter {
namespace {

class MeterStatusTest : public korvex::test::support::ConfigFixture {};

TEST_F(MeterStatusTest, ClassesAndPerStatusEntries) {
  Load(nullptr);
  struct Case {
    int32_t status;
    int c200, c400, c500;
    bool entry;
  };
  // 302, 100, -404 and 600 reach no class bucket but still get a table entry; 0 leaves no trace in
  // either.
  const Case cases[] = {
      {200, 1, 0, 0, true},  {299, 1, 0, 0, true}, {404, 0, 1, 0, true}, {499, 0, 1, 0, true},
      {503, 0, 0, 1, true},  {302, 0, 0, 0, true}, {100, 0, 0, 0, true}, {0, 0, 0, 0, false},
      {-404, 0, 0, 0, true}, {600, 0, 0, 0, true},
  };
  MeterStatus m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    m.Add(c.status, 40);
    const StatusBuckets b = m.GetBucketReset();
    EXPECT_EQ(b.Bucket200.Count, c.c200);
    EXPECT_EQ(b.Bucket400.Count, c.c400);
    EXPECT_EQ(b.Bucket500.Count, c.c500);
    EXPECT_EQ(b.Bucket200.Time + b.Bucket400.Time + b.Bucket500.Time,
              40 * (c.c200 + c.c400 + c.c500));
    // Taking the table in every round leaves the next status an empty one, so the expected size is
    // 1 or 0 and not a running total.
    auto stat = m.ResetStat();
    ASSERT_EQ(stat->Size(), c.entry ? 1 : 0);
    if (c.entry) {
      EXPECT_EQ(stat->Get(c.status).Get()->Count, 1);
      EXPECT_EQ(stat->Get(c.status).Get()->Time, 40);
    }
  }

  Load("tx_status_meter_enabled=false\n");
  // The same meter follows the new setting, as Add reads the configuration on each call: the class
  // bucket still counts while the table stays empty.
  m.Add(404, 1);
  EXPECT_EQ(m.ResetStat()->Size(), 0);
  EXPECT_EQ(m.GetBucketReset().Bucket400.Count, 1);
}

TEST(MeterGatewayTest, SumsAndFailuresByErrorId) {
  MeterGateway m;
  m.Add(1, 100, 10, 90, 0);
  m.Add(2, 50, 5, 45, -7);
  // The error id does not fit in 32 bits and must still count as a failure, as must the negative
  // one before it.
  m.Add(3, 20, 2, 18, 123456789012345);
  const GatewayBucket b = m.GetBucketReset();
  EXPECT_EQ(b.Count, 3);
  EXPECT_EQ(b.ErrCount, 2);
  EXPECT_EQ(b.Time, 170);
  EXPECT_EQ(b.GWTime, 17);
  EXPECT_EQ(b.APITime, 153);
  EXPECT_EQ(m.GetBucketReset().Count, 0);
}

TEST(MeterConnPoolTest, LatestSamplePerPoolAndBounded) {
  MeterConnPool m;
  m.AddDBConnPool(11, 3, 7);
  m.AddDBConnPool(11, 4, 1);  // replaces the first sample
  m.AddDBConnPool(12, 0, 2);
  auto b = m.GetBucketReset();
  EXPECT_EQ(b->GetActiveMap().Size(), 2);
  EXPECT_EQ(b->GetActiveMap().Get(11), 4);
  EXPECT_EQ(b->GetIdleMap().Get(11), 1);
  EXPECT_EQ(b->GetIdleMap().Get(12), 2);
  EXPECT_EQ(m.GetBucketReset()->GetActiveMap().Size(), 0);

  // One pool more than the limit: the last one is refused and the pools already held stay, unlike
  // the status table, which evicts its oldest key.
  for (int32_t pool = 1; pool <= CONN_POOL_MAX + 1; pool++) m.AddDBConnPool(pool, 1, 1);
  m.AddDBConnPool(1, 9, 9);  // a pool already held still takes its latest sample
  b = m.GetBucketReset();
  EXPECT_EQ(b->GetActiveMap().Size(), CONN_POOL_MAX);
  EXPECT_FALSE(b->GetActiveMap().ContainsKey(CONN_POOL_MAX + 1));
  EXPECT_EQ(b->GetActiveMap().Get(1), 9);
  EXPECT_EQ(b->GetIdleMap().Size(), CONN_POOL_MAX);
}

}  // namespace
}  // namespace korvex::agent::counter::meter
