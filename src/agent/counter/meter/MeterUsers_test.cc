#include "agent/counter/meter/MeterUsers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/counter/meter/MeterActiveX.h"
#include "agent/counter/meter/meter.h"
#include "test/support/ConfigFixture.h"
#include "test/support/TestClock.h"

namespace korvex::agent::counter::meter {
namespace {

using korvex::test::support::TestClock;

class MeterUsersTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    Load("realtime_user_thinktime_max=1000\n");
  }
  MeterUsers m_;
};

TEST_F(MeterUsersTest, UsersWithinTheThinkTimeAreCounted) {
  auto& clock = TestClock(50'000'000);
  m_.AddMeterUsers(0);  // never recorded
  m_.AddMeterUsers(1);
  m_.AddMeterUsers(2);
  clock.Advance(1);
  m_.AddMeterUsers(3);
  clock.Advance(1000);  // user 3 exactly at the think time, 1 and 2 a millisecond past it
  auto h = m_.GetRealtimeUsers();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Log2m(), 10u);
  EXPECT_EQ(h->Cardinality(), 1u);
  // The pruned users are gone: the next pass sees user 3 alone, then nobody.
  EXPECT_EQ(m_.GetRealtimeUsers()->Cardinality(), 1u);
  clock.Advance(1);
  EXPECT_EQ(m_.GetRealtimeUsers()->Cardinality(), 0u);
  EXPECT_EQ(m_.GetRealtimeUsers()->Cardinality(), 0u);  // empty table: empty sketch
}

TEST_F(MeterUsersTest, ActiveUsersRenewTheirTime) {
  auto& clock = TestClock(60'000'000);
  m_.AddMeterUsers(5);
  m_.AddMeterUsers(6);
  clock.Advance(900);
  m_.AddActiveMeterUsers(5);
  m_.AddActiveMeterUsers(7);
  clock.Advance(200);  // 6 is past the think time, 5 was renewed
  EXPECT_EQ(m_.GetRealtimeUsers()->Cardinality(), 2u);
}

TEST_F(MeterUsersTest, TheUser7001EvictsTheHeadOfTheOrder) {
  TestClock(70'000'000);
  for (int64_t id = 1; id <= USERS_MAX; id++) m_.AddMeterUsers(id);
  m_.AddMeterUsers(1);        // seen again: moves to the end, so 2 is now the least recently seen
  m_.AddActiveMeterUsers(2);  // an active user keeps its place
  m_.AddMeterUsers(USERS_MAX + 1);
  const auto h = m_.GetRealtimeUsers();
  auto reference = korvex::baselib::util::hll::NewHyperLogLogInt(10);
  for (int64_t id = 1; id <= USERS_MAX + 1; id++) {
    if (id != 2) (void)reference->OfferLong(static_cast<uint64_t>(id));
  }
  EXPECT_EQ(h->GetBytes(), reference->GetBytes());
}

TEST_F(MeterUsersTest, SwitchedOffRecordsNothing) {
  Load("realtime_user_enabled=false\n");
  TestClock(80'000'000);
  m_.AddMeterUsers(5);
  m_.AddActiveMeterUsers(6);
  EXPECT_EQ(m_.GetRealtimeUsers()->Cardinality(), 0u);
}

TEST_F(MeterUsersTest, CountingWhileTheDispatcherAdds) {
  auto& clock = TestClock(90'000'000);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int64_t i = 0; i < 50000; i++) {
      m_.AddMeterUsers(i % 9000 + 1);  // more users than the table keeps
      if (i % 7 == 0) m_.AddActiveMeterUsers(i % 11 + 1);
    }
    done.store(true);
  });
  int passes = 0;
  while (!done.load() || passes == 0) {
    auto h = m_.GetRealtimeUsers();
    ASSERT_NE(h, nullptr);
    EXPECT_LE(h->Cardinality(), 2u * USERS_MAX);
    passes++;
  }
  feeder.join();
  clock.Advance(1001);  // everyone is past the think time
  EXPECT_EQ(m_.GetRealtimeUsers()->Cardinality(), 0u);
}

TEST(MeterActiveXTest, FreshMeterIsEmptyAndReInitKeepsUnknown) {
  auto m = GetInstanceMeterActiveX();
  EXPECT_NE(m.get(), GetInstanceMeterActiveX().get());
  EXPECT_EQ(m->StatByOid->Size(), 0);
  EXPECT_EQ(m->StatByGroup->Size(), 0);
  EXPECT_EQ(m->StatSliceSql, nullptr);  // made by the first ReInit
  EXPECT_EQ(m->Unknown, 0);

  m->StatByOid->Add(3, 2);
  m->Unknown = 4;
  m->ReInit();
  EXPECT_EQ(m->StatByOid->Size(), 0);
  ASSERT_NE(m->StatSliceSql, nullptr);
  ASSERT_NE(m->StatSliceHttpc, nullptr);
  EXPECT_EQ(m->Unknown, 4);
}

}  // namespace
}  // namespace korvex::agent::counter::meter
