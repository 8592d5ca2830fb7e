/*
 * Feeds samples and drop counts to a MeterSelf under a loaded configuration, then reads the result
 * back from the map that GetMeterSelfStat builds. The slot tests set the clock, add samples, move
 * the clock on and add a further sample, because a slot reaches the lists once a later one begins.
 * List and its two wrappers turn the map's values into plain vectors that can be compared in one
 * step. The drop counters need no clock, since they are running totals kept apart from the slots.
 */
#include "agent/counter/meter/MeterSelf.h"

#include <gtest/gtest.h>

#include "baselib/lang/value/FloatValue.h"
#include "baselib/lang/value/ListValue.h"
#include "test/support/ConfigFixture.h"
#include "test/support/TestClock.h"

namespace korvex::agent::counter::meter {
namespace {

namespace value = korvex::baselib::lang::value;
using korvex::test::support::TestClock;

class MeterSelfTest : public korvex::test::support::ConfigFixture {};

// An absent key and a value that is no list both give an empty vector, so an empty result alone
// does not prove that the key is there. An element of another type than V becomes -1 instead of
// being skipped, which keeps the positions of the parallel lists in step and lets the comparison
// show the wrong type.
template <class V, class T>
std::vector<T> List(const value::MapValue& m, const char* key) {
  auto list = std::dynamic_pointer_cast<value::ListValue>(m.Get(key));
  std::vector<T> out;
  if (!list) return out;
  for (int64_t i = 0; i < list->Size(); i++) {
    auto d = std::dynamic_pointer_cast<V>(list->Get(i));
    out.push_back(d ? d->Val : T(-1));
  }
  return out;
}
std::vector<int64_t> Longs(const value::MapValue& m, const char* key) {
  return List<value::DecimalValue, int64_t>(m, key);
}
std::vector<float> Floats(const value::MapValue& m, const char* key) {
  return List<value::FloatValue, float>(m, key);
}

TEST_F(MeterSelfTest, PacketsSummedPerSlotInKiBUnderTheNextSlotsStart) {
  Load("meter_self_interval=1000\n");
  auto& clock = TestClock(7'000'000);
  MeterSelf m;
  m.AddMeterSelfPacket(1500);
  m.AddMeterSelfPacket(600);
  // The step leads to 7001500, in the middle of slot 7001000, so the expected time shows that a
  // slot is recorded under its start and not under the time of the sample that closed the one
  // before.
  clock.Advance(1500);
  m.AddMeterSelfPacket(1500);  // closes the first slot under 7001000
  clock.Advance(1000);
  m.AddMeterSelfPacket(1);  // closes 7001000 under 7002000; 7002000 is still open

  auto stat = m.GetMeterSelfStat();
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(Longs(*stat, "packetTime"), (std::vector<int64_t>{7'001'000, 7'002'000}));
  EXPECT_EQ(Longs(*stat, "packet"), (std::vector<int64_t>{2, 1}));  // 2100 / 1024, 1500 / 1024
  // The largest frame is converted by itself: 1500 / 1024 gives 1 in both slots, while the first
  // slot's sum reaches 2.
  EXPECT_EQ(Longs(*stat, "packetMax"), (std::vector<int64_t>{1, 1}));
}

TEST_F(MeterSelfTest, CpuAndMemoryMeanAndMaximumPerSlot) {
  Load("meter_self_interval=1000\n");
  auto& clock = TestClock(9'000'000);
  MeterSelf m;
  m.AddMeterSelfCpu(10.0f);
  m.AddMeterSelfCpu(30.0f);
  m.AddMeterSelfMem(1000);
  m.AddMeterSelfMem(2001);
  m.AddMeterSelfMem(4000);
  clock.Advance(1000);
  // One sample per series is enough to close its slot; these two values stay in the open slot and
  // appear in no list.
  m.AddMeterSelfCpu(5.0f);
  m.AddMeterSelfMem(1);

  auto stat = m.GetMeterSelfStat();
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(Longs(*stat, "cpuTime"), (std::vector<int64_t>{9'001'000}));
  EXPECT_EQ(Floats(*stat, "cpu"), (std::vector<float>{20.0f}));
  EXPECT_EQ(Floats(*stat, "cpuMax"), (std::vector<float>{30.0f}));
  EXPECT_EQ(Longs(*stat, "memTime"), (std::vector<int64_t>{9'001'000}));
  EXPECT_EQ(Longs(*stat, "mem"), (std::vector<int64_t>{2333}));  // 7001 / 3 rounded down
  EXPECT_EQ(Longs(*stat, "memMax"), (std::vector<int64_t>{4000}));
  EXPECT_TRUE(Longs(*stat, "packetTime").empty());  // each series has its own slots
}

TEST_F(MeterSelfTest, NoSampleGivesTheNineKeysWithEmptyLists) {
  Load(nullptr);
  MeterSelf m;
  auto stat = m.GetMeterSelfStat();
  ASSERT_NE(stat, nullptr);
  for (const char* key : {"packetTime", "packet", "packetMax", "cpuTime", "cpu", "cpuMax",
                          "memTime", "mem", "memMax"}) {
    // The cast is made here because List would return an empty vector for a missing key too.
    auto list = std::dynamic_pointer_cast<value::ListValue>(stat->Get(key));
    ASSERT_NE(list, nullptr) << key;
    EXPECT_EQ(list->Size(), 0) << key;
  }
}

TEST_F(MeterSelfTest, DropCountsAreRunningTotalsInTheStatAndInPackDropped) {
  Load(nullptr);
  MeterSelf m;
  m.AddSendRefused({.packs = 1}, 100);
  m.AddSendRefused({.packs = 1}, 20);
  // A refused envelope of profiles counts its transactions, not a pack.
  m.AddSendRefused({.transactions = 30}, 900);
  m.AddSendDropped({.packs = 3}, 4000);
  m.AddSendDropped({.packs = 1}, 50);
  // A lost envelope of log records counts each record where its source counts it.
  m.AddSendDropped({.otlp_records = 4, .log_lines = 11}, 700);
  // The refused envelope has already brought profileDropped to 30, so these 5 make it 35; in the
  // same way the 6 records below join the 4 of the lost envelope.
  m.AddProfileDropped(5);
  m.AddDatagramDropped(7);
  m.AddDatagramDropped(2);
  m.AddOtlpDropped(6);
  m.AddWatchlogDroppedBytes(4096);
  auto stat = m.GetMeterSelfStat();
  ASSERT_NE(stat, nullptr);
  const struct {
    const char* key;
    int64_t want;
  } cases[] = {
      {"sendRefused", 2},         {"sendRefusedBytes", 1020}, {"sendDropped", 4},
      {"sendDroppedBytes", 4750}, {"profileDropped", 35},     {"datagramDropped", 9},
      {"otlpDropped", 10},        {"watchlogDropped", 11},    {"watchlogDroppedBytes", 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(stat->GetLong(c.key), c.want) << c.key;
  // The sum is 71. The byte totals stay out of it, so the 4096 lost bytes of watched files change
  // nothing here.
  EXPECT_EQ(m.PackDropped(), 2 + 4 + 35 + 9 + 10 + 11);
}

TEST_F(MeterSelfTest, KeepsTheLastClosedSlotsOfEachSeries) {
  struct Case {
    const char* conf;
    size_t kept;
  };
  // The second case lowers the minimum as well, since its maximum of 2 would otherwise be raised
  // like the 5 of the third.
  const Case cases[] = {
      {"meter_self_interval=1000\n", 300},  // the default maximum
      {"meter_self_interval=1000\nmeter_self_buffer_min=1\nmeter_self_buffer_max=2\n", 2},
      {"meter_self_interval=1000\nmeter_self_buffer_max=5\n", 100},  // raised to the minimum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    Load(c.conf);
    auto& clock = TestClock(1'000'000);
    MeterSelf m;
    for (int slot = 0; slot <= 301; slot++) {  // 301 closed slots
      m.AddMeterSelfPacket(2048 + slot * 1024);
      m.AddMeterSelfCpu(1.0f);
      m.AddMeterSelfMem(slot);
      clock.Advance(1000);
    }
    auto stat = m.GetMeterSelfStat();
    ASSERT_NE(stat, nullptr);
    // Sample 301 closes the slot of sample 300 under this time, 1301000. With 300 slots kept, only
    // the one recorded under 1001000 is evicted and the lists begin at 1002000.
    const int64_t last = 1'000'000 + 301 * 1000;
    for (const char* key : {"packetTime", "cpuTime", "memTime"}) {
      auto times = Longs(*stat, key);
      ASSERT_EQ(times.size(), c.kept) << key;
      EXPECT_EQ(times.back(), last) << key;
      EXPECT_EQ(times.front(), last - static_cast<int64_t>(c.kept - 1) * 1000) << key;
    }
    EXPECT_EQ(Longs(*stat, "packet").back(), 302);  // the slot of sample 300: 2048 + 300 KiB
    EXPECT_EQ(Longs(*stat, "mem").back(), 300);

    m.Clear();
    EXPECT_TRUE(Longs(*m.GetMeterSelfStat(), "packetTime").empty());
  }
}

TEST_F(MeterSelfTest, ZeroIntervalUsesTheDefaultSlot) {
  Load("meter_self_interval=0\n");
  auto& clock = TestClock(600'000);
  MeterSelf m;
  m.AddMeterSelfPacket(4096);
  // 600000 is a multiple of 300000, so this step stops on the slot's last millisecond, 899999. One
  // more opens slot 900000, under which 8192 / 1024 = 8 is recorded.
  clock.Advance(299'999);
  m.AddMeterSelfPacket(4096);  // same 300 s slot
  clock.Advance(1);
  m.AddMeterSelfPacket(1);
  auto stat = m.GetMeterSelfStat();
  EXPECT_EQ(Longs(*stat, "packetTime"), (std::vector<int64_t>{900'000}));
  EXPECT_EQ(Longs(*stat, "packet"), (std::vector<int64_t>{8}));
}

}  // namespace
}  // namespace korvex::agent::counter::meter
