#include "agent/alert/HitMapAlerts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/alert/alert.h"
#include "agent/config/config.h"
#include "baselib/lang/value/TextValue.h"
#include "test/support/ConfigFixture.h"
#include "test/support/RecordingSink.h"
#include "test/support/TestClock.h"

namespace korvex::agent::alert {
namespace {

namespace meter = korvex::agent::counter::meter;
namespace value = korvex::baselib::lang::value;
using korvex::baselib::lang::pack::EventPack;
using korvex::test::support::RecordingSink;

constexpr int64_t kT0 = 1'800'000'000'000;

// A bucket with one hit in each of the columns [first, first + n), errors in the first `errors`.
meter::HitBucket Bucket(int first, int n, int errors = 0) {
  meter::HitBucket b;
  for (int c = first; c < first + n; c++) {
    b.Hitmap->Hit[static_cast<size_t>(c)] = 1;
    if (c - first < errors) b.Hitmap->Error[static_cast<size_t>(c)] = 1;
  }
  return b;
}

std::string Attr(const EventPack& e, const std::string& key) {
  auto v = e.Attr.Get(key);
  auto text = v.HasValue() ? std::dynamic_pointer_cast<value::TextValue>(v.Get()) : nullptr;
  return text ? text->Val : "<none>";
}

// One counter cycle at a time on a stepped clock: the bucket taken at `at` ms after kT0, and the
// event expected from it ("" for none).
struct Cycle {
  int64_t at;
  meter::HitBucket bucket;
  std::string message;
  int level = 0;
  std::string attr = "";
};

class HitMapAlertsTest : public korvex::test::support::ConfigFixture {
 protected:
  void Run(const std::vector<Cycle>& cycles, const char* attr_key) {
    auto& clock = korvex::test::support::TestClock(kT0);
    auto conf = korvex::agent::config::GetConfig();
    for (const Cycle& c : cycles) {
      SCOPED_TRACE(testing::Message() << "cycle at +" << c.at << " ms");
      clock.Set(kT0 + c.at);
      SendHitMapEvents(meter_, c.bucket, *conf, sink_, alerts_);
      auto sent = sink_.Take();
      if (c.message.empty()) {
        EXPECT_TRUE(sent.empty());
        continue;
      }
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].route, RecordingSink::Route::kEvent);
      auto e = std::dynamic_pointer_cast<EventPack>(sent[0].pack);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Message, c.message);
      EXPECT_EQ(e->Level, c.level);
      EXPECT_EQ(e->Attr.Size(), 1);
      EXPECT_EQ(Attr(*e, attr_key), c.attr);
    }
  }

  meter::MeterService meter_;
  HitMapAlerts alerts_;
  RecordingSink sink_;
};

TEST_F(HitMapAlertsTest, VerticalOverConsecutiveCycles) {
  Load("hitmap_ver_event_enabled=true\n");  // 70 and 90 percent, 30 s, 300 s apart
  Run(
      {
          {0, Bucket(20, 70), ""},       // the condition begins
          {20000, Bucket(20, 69), ""},   // 69 of 100 columns: below, the start is cleared
          {25000, Bucket(20, 70), ""},   // begins again
          {50000, Bucket(20, 100), ""},  // 25 s
          {55000, Bucket(20, 70), "HitMap vertical 70", 20, "70"},  // 30 s: warning
          {60000, Bucket(20, 95), ""},                              // timed afresh after an alert
          {90000, Bucket(20, 95), ""},   // due again, but within 300 s of the last alert
          {355000, Bucket(20, 95), ""},  // 300 s passed: the condition begins again
          {385000, Bucket(20, 95), "HitMap vertical 95", 30, "95"},  // critical
          {390000, Bucket(0, 20), ""},  // columns below 20 do not count
      },
      "percent");
}

TEST_F(HitMapAlertsTest, VerticalErrorOnlyCountsColumnsWithErrors) {
  Load(
      "hitmap_ver_event_enabled=true\nhitmap_ver_event_error_only=true\n"
      "hitmap_ver_event_duration=0\n");
  Run({{0, Bucket(20, 100, 69), ""}, {1000, Bucket(20, 100, 90), "HitMap vertical 90", 30, "90"}},
      "percent");
}

TEST_F(HitMapAlertsTest, HorizontalOverConsecutiveCycles) {
  Load("hitmap_horiz_event_enabled=true\n");  // base 10000 ms, 30 s, 300 s apart
  Run(
      {
          {0, Bucket(59, 1), ""},  // 9999 ms and less: below the base time
          {40000, Bucket(59, 1), ""},
          {45000, Bucket(60, 1), ""},  // begins
          {70000, Bucket(60, 1), ""},  // 25 s
          {75000, Bucket(60, 1), "response time is 10000 ms ", 30, "10000"},
          {80000, Bucket(100, 1), ""},
          {110000, Bucket(100, 1), ""},  // withheld: within 300 s
          {375000, Bucket(100, 1), ""},
          {405000, Bucket(59, 61), "response time is 10000 ms ", 30, "10000"},  // lowest column
          {705000, Bucket(100, 20), ""},
          {735000, Bucket(100, 20), "response time is 40000 ms ", 30, "40000"},
      },
      "hitmap_time");
}

TEST_F(HitMapAlertsTest, HorizontalErrorOnly) {
  Load(
      "hitmap_horiz_event_enabled=true\nhitmap_horiz_event_error_only=true\n"
      "hitmap_horiz_event_duration=0\n");
  Run({{0, Bucket(60, 60, 0), ""},
       {1000, Bucket(80, 1, 1), "response time is 20000 ms ", 30, "20000"}},
      "hitmap_time");
}

// The alert reports the start time of the column: the inverse of the column rule.
TEST_F(HitMapAlertsTest, HorizontalReportsTheColumnStartTime) {
  Load(
      "hitmap_horiz_event_enabled=true\nhitmap_hoirz_event_basetime=0\n"
      "hitmap_horiz_event_duration=0\nhitmap_horiz_event_interval=0\n");
  struct Case {
    int column;
    int64_t start;
  };
  const Case cases[] = {{0, 0},      {1, 125},     {39, 4875},  {40, 5000},
                        {59, 9750},  {60, 10000},  {79, 19500}, {80, 20000},
                        {99, 39000}, {100, 40000}, {119, 78000}};
  std::vector<Cycle> cycles;
  int64_t at = 0;
  for (const Case& c : cases) {
    const std::string ms = std::to_string(c.start);
    cycles.push_back({at += 1000, Bucket(c.column, 1), "response time is " + ms + " ms ", 30, ms});
  }
  Run(cycles, "hitmap_time");
}

TEST_F(HitMapAlertsTest, BothDueInOneCycleHorizontalFirst) {
  Load(
      "hitmap_horiz_event_enabled=true\nhitmap_ver_event_enabled=true\n"
      "hitmap_horiz_event_duration=0\nhitmap_ver_event_duration=0\n");
  korvex::test::support::TestClock(kT0);
  SendHitMapEvents(meter_, Bucket(20, 100), *korvex::agent::config::GetConfig(), sink_, alerts_);
  auto sent = sink_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<EventPack>(sent[0].pack)->Title, "HITMAP_HORIZONTAL");
  EXPECT_EQ(std::dynamic_pointer_cast<EventPack>(sent[1].pack)->Title, "HITMAP_VERTICAL");

  Load("hitmap_horiz_event_duration=0\nhitmap_ver_event_duration=0\n");  // both switched off
  meter::MeterService fresh;
  HitMapAlerts fresh_alerts;
  SendHitMapEvents(fresh, Bucket(20, 100), *korvex::agent::config::GetConfig(), sink_,
                   fresh_alerts);
  EXPECT_TRUE(sink_.Take().empty());
}

}  // namespace
}  // namespace korvex::agent::alert
