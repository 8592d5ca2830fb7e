#include "agent/counter/meter/MeterSelf.h"

#include <gtest/gtest.h>

#include "baselib/lang/value/ListValue.h"
#include "test/support/ConfigFixture.h"
#include "test/support/FakeClock.h"

namespace korvex::agent::counter::meter {
namespace {

namespace value = korvex::baselib::lang::value;

class MeterSelfTest : public korvex::test::support::ConfigFixture {};

std::vector<int64_t> Longs(const value::MapValue& m, const char* key) {
  auto list = std::dynamic_pointer_cast<value::ListValue>(m.Get(key));
  std::vector<int64_t> out;
  if (!list) return out;
  for (int64_t i = 0; i < list->Size(); i++) {
    auto d = std::dynamic_pointer_cast<value::DecimalValue>(list->Get(i));
    out.push_back(d ? d->Val : -1);
  }
  return out;
}

TEST_F(MeterSelfTest, SumsPerSlotAndStoresClosedSlotsInKiB) {
  Load("meter_self_interval=1000\nmeter_self_buffer_min=1\nmeter_self_buffer_max=2\n");
  korvex::test::support::FakeClock clock(5'000'100);
  MeterSelf m;
  m.AddMeterSelfPacket(4096);
  m.AddMeterSelfPacket(2048);  // same slot: sum 6144, max 4096
  clock.Advance(1000);
  m.AddMeterSelfPacket(10240);  // closes slot 5000000
  clock.Advance(1000);
  m.AddMeterSelfPacket(1);  // closes slot 5001000
  clock.Advance(1000);
  m.AddMeterSelfPacket(1);  // closes slot 5002000; the first is evicted (max 2 kept)

  auto stat = m.GetMeterSelfStat();
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(Longs(*stat, "packetTime"), (std::vector<int64_t>{5'001'000, 5'002'000}));
  EXPECT_EQ(Longs(*stat, "packet"), (std::vector<int64_t>{10, 0}));
  EXPECT_EQ(Longs(*stat, "packetMax"), (std::vector<int64_t>{10, 0}));
  for (const char* key : {"cpuTime", "cpu", "cpuMax", "memTime", "mem", "memMax"}) {
    EXPECT_TRUE(stat->ContainsKey(key)) << key;
  }
}

TEST_F(MeterSelfTest, FirstSlotSumAndMax) {
  Load("meter_self_interval=1000\n");
  korvex::test::support::FakeClock clock(7'000'000);
  MeterSelf m;
  m.AddMeterSelfPacket(4096);
  m.AddMeterSelfPacket(2048);
  clock.Advance(1500);
  m.AddMeterSelfPacket(1);
  auto stat = m.GetMeterSelfStat();
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(Longs(*stat, "packetTime"), (std::vector<int64_t>{7'000'000}));
  EXPECT_EQ(Longs(*stat, "packet"), (std::vector<int64_t>{6}));
  EXPECT_EQ(Longs(*stat, "packetMax"), (std::vector<int64_t>{4}));
}

}  // namespace
}  // namespace korvex::agent::counter::meter
