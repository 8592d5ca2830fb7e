/*
 * Tests the tag-counter cycle, its tasks and the command splitter on virtual time. A fake clock
 * starts at kStart, the Wait hook moves it forward instead of sleeping, and the manager's own
 * thread runs passes until the clock is past the test's limit. Run joins that thread, then filters
 * what the recording sink received by category. The thread reads the fixture's identity and writes
 * to its sink, so tests change these between runs, not during one.
 */
#include "agent/countertag/TagCounterManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/countertag/countertag.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "test/support/ConfigFixture.h"
#include "test/support/RecordingSink.h"
#include "test/support/TempDir.h"
#include "test/support/TestClock.h"
#include "test/support/Wait.h"

namespace korvex::agent::countertag {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace value = korvex::baselib::lang::value;
namespace dateutil = korvex::baselib::util::dateutil;
namespace support = korvex::test::support;
using korvex::agent::config::Config;
using korvex::baselib::util::sync::LoopThread;

// The address 0xC0A80001 read as a signed 32-bit number: 3232235521 - 4294967296.
constexpr int32_t kIp = -1062731775;  // 192.168.0.1
// A second into a slot: the first pass comes at the next boundary, four seconds on.
constexpr int64_t kStart = 1'700'000'121'000;
// The multiple of 5000 before kStart is 1'700'000'120'000, and this is the one after it.
constexpr int64_t kFirstPass = 1'700'000'125'000;

class TagCounterTest : public support::ConfigFixture {
 protected:
  // Hooks on the fake clock: every wait moves it on at once, and the cycle stops once the clock
  // has passed `until` ms after the start.
  Hooks TestHooks(std::shared_ptr<Config> conf, int64_t until) {
    // Starting from the defaults keeps Run, Status and Gateway real unless a test replaces them,
    // so the OSS log commands are really executed.
    Hooks h = DefaultHooks();
    h.Config = [conf] { return conf; };
    h.Self = [this] { return self_; };
    h.Sink = &sink_;
    // The host reader measures rates over a sleep of the (here fake) clock.
    h.ProcessInfo = [](const std::string&) { return korvex::util::sys::ProcessFigures{}; };
    h.Wait = [this, until](LoopThread& t, int64_t ms) {
      waits_++;
      clock_.Advance(ms);
      // The clock moves before the check, and a pass exactly at `until` still runs. With 9000 the
      // waits end at 4000, 9000 and 14000 ms: two passes, then the stop.
      if (dateutil::Now() - kStart > until) {
        t.Stop();
        return false;
      }
      return true;
    };
    return h;
  }
  // Runs the cycle on virtual time until `until` and returns what was sent, by category.
  std::vector<std::shared_ptr<pack::TagCountPack>> Run(Hooks hooks, const std::string& category) {
    {
      // The inner scope destroys the manager, which joins the thread, before the sink is read;
      // otherwise a last pack could still be on its way.
      TagCounterManager m(std::move(hooks));
      m.Start();
      // limit_ has to match the `until` given to TestHooks: were it larger, the clock could stop
      // short of it and this wait would fail.
      EXPECT_TRUE(support::Eventually([&] { return stopped_(); }));
    }
    std::vector<std::shared_ptr<pack::TagCountPack>> out;
    // Packs leaves the sink as it was, so packs of an earlier Run are seen again unless the test
    // calls Take in between.
    for (const auto& s : sink_.Packs()) {
      auto p = std::dynamic_pointer_cast<pack::TagCountPack>(s.pack);
      EXPECT_TRUE(s.flush);
      if (p && p->Category == category) out.push_back(p);
    }
    return out;
  }
  std::shared_ptr<Config> Conf(const char* text = "") {
    // A copy, so that a test can still change fields on it, as OssConf does.
    return std::make_shared<Config>(*Load(text, 3));
  }
  // Gives a marker when the key is missing or holds another kind of value, so a test can expect
  // absence by comparing text.
  static std::string Text(const pack::TagCountPack& p, const char* key) {
    auto v = std::dynamic_pointer_cast<value::TextValue>(p.Get(key));
    return v ? v->Val : "<absent>";
  }
  // Keeps the pack's own key order, so comparing the result checks the order as well as the names.
  static std::vector<std::string> Keys(const pack::TagCountPack& p) {
    std::vector<std::string> keys;
    for (auto it = p.Data.Keys(); it.HasMoreElements();) keys.push_back(it.NextString());
    return keys;
  }

  support::FakeClock& clock_ = support::TestClock(kStart);
  support::RecordingSink sink_;
  Identity self_{5, 6, kIp, "UUID-1"};
  std::function<bool()> stopped_ = [this] { return dateutil::Now() - kStart > limit_; };
  int64_t limit_ = 0;
  // Counted on the cycle's thread and read by the test.
  std::atomic<int> waits_{0};
};

TEST_F(TagCounterTest, AnIntervalBelowFiveSecondsGivesPassesFiveSecondsApart) {
  limit_ = 40'000;
  // Never started; it just shows what the lower limit makes of 2000.
  TagCounterManager probe(TestHooks(Conf("tag_counter_interval=2000"), limit_));
  EXPECT_EQ(probe.Interval(), 5000);
  const auto packs = Run(TestHooks(Conf("tag_counter_interval=2000"), limit_), "tx_status");
  // Passes fall 4, 9 and so on up to 39 seconds after the start, which makes eight; the wait to 44
  // seconds ends the cycle.
  ASSERT_GE(packs.size(), 6u);
  for (size_t i = 0; i < packs.size(); ++i) {
    EXPECT_EQ(packs[i]->Time % 5000, 0);
    EXPECT_EQ(packs[i]->Pcode, 5);
    EXPECT_EQ(packs[i]->Oid, 6);
    if (i > 0) {
      EXPECT_EQ(packs[i]->Time - packs[i - 1]->Time, 5000) << i;
    }
  }
  // The first pass waits at least three seconds, then for the next boundary.
  EXPECT_EQ(packs[0]->Time, kFirstPass);
  // One wait a pass, and the last that ends the cycle.
  EXPECT_LE(waits_.load(), static_cast<int>(packs.size() + 1));
}

TEST_F(TagCounterTest, NothingIsSentWithoutIdentityOrWithTheSwitchOff) {
  // Room for four passes per case, at 4, 9, 14 and 19 seconds.
  limit_ = 20'000;
  struct Case {
    const char* name;
    Identity self;
    const char* conf;
  };
  const Case cases[] = {
      {"no project code", {0, 6, kIp, ""}, ""},
      {"no object id", {5, 0, kIp, ""}, ""},
      {"switched off", {5, 6, kIp, ""}, "tag_counter_enabled=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run before left the clock past the limit; without this reset Run could end at once and
    // the empty sink would prove nothing.
    clock_.Set(kStart);
    self_ = c.self;
    (void)Run(TestHooks(Conf(c.conf), limit_), "");
    // Looks at the whole sink, not at one category: no task may have sent a pack.
    EXPECT_TRUE(sink_.Take().empty());
  }
}

TEST_F(TagCounterTest, MeteringAtTheFirstPassThenOncePerFiveMinuteBoundary) {
  // Sixteen minutes end at 1'700'001'081'000, so the boundary at 1'700'001'300'000 is out of
  // reach.
  limit_ = 16 * 60'000;
  SetEnv("CLOUD_PLATFORM", "aws");
  const auto packs = Run(TestHooks(Conf(), limit_), "metering");
  ASSERT_EQ(packs.size(), 4u);  // the first pass and three boundaries in sixteen minutes
  EXPECT_EQ(packs[0]->Time, kFirstPass);
  EXPECT_EQ(packs[1]->Time, 1'700'000'400'000) << "the first pass at the next boundary";
  EXPECT_EQ(packs[2]->Time, 1'700'000'700'000);
  EXPECT_EQ(packs[3]->Time, 1'700'001'000'000);
  const auto& m = *packs[0];
  EXPECT_EQ(m.GetTag("otype"), "1");
  EXPECT_EQ(m.GetTag("subtype"), "3");
  // This tag carries the signed number, where the OSS log pack has the dotted form of the same
  // address.
  EXPECT_EQ(m.GetTag("ip"), "-1062731775");
  EXPECT_EQ(m.GetTag("host_uuid"), "UUID-1");
  EXPECT_EQ(m.GetTag("csp"), "aws");
  EXPECT_EQ(m.GetLong("mcore"), korvex::util::sys::NumCPU());
}

TEST_F(TagCounterTest, StatusAndGatewayPacks) {
  limit_ = 5'000;  // one pass
  auto hooks = TestHooks(Conf("tx_gw_meter_enabled=true"), limit_);
  korvex::agent::counter::meter::MeterStatus status_meter;
  korvex::agent::counter::meter::MeterGateway gateway_meter;
  hooks.Status = &status_meter;
  hooks.Gateway = &gateway_meter;
  for (const auto& [status, elapsed] : {std::pair{200, 10}, {200, 20}, {404, 7}, {503, 900}}) {
    // The two 200s of 10 and 20 make count 2 and time 30, while 404 and 503 land in the 400 and
    // 500 class totals.
    status_meter.Add(status, elapsed);
  }
  // Just the second call has a non-zero last argument, and it is the one error counted. The times
  // add up to 100, 30 and 70.
  gateway_meter.Add(1, 40, 10, 30, 0);
  gateway_meter.Add(1, 60, 20, 40, 77);
  const auto status = Run(hooks, "tx_status");
  ASSERT_EQ(status.size(), 1u);
  const auto& s = *status[0];
  EXPECT_EQ(Keys(s), (std::vector<std::string>{
                         "200_total_count", "200_total_time", "400_total_count", "400_total_time",
                         "500_total_count", "500_total_time", "200_count", "200_time", "404_count",
                         "404_time", "503_count", "503_time"}));
  EXPECT_EQ(s.GetLong("200_total_count"), 2);
  EXPECT_EQ(s.GetLong("400_total_count"), 1);
  EXPECT_EQ(s.GetLong("500_total_count"), 1);
  EXPECT_EQ(s.GetLong("500_total_time"), 900);
  EXPECT_EQ(s.GetLong("200_total_time"), 30);
  EXPECT_EQ(s.GetLong("200_count"), 2);
  EXPECT_EQ(s.GetLong("200_time"), 30);
  EXPECT_EQ(s.GetLong("404_count"), 1);
  EXPECT_EQ(s.GetLong("404_time"), 7);
  EXPECT_EQ(s.GetLong("503_time"), 900);
  // Taken with fresh buckets and table in place.
  EXPECT_EQ(status_meter.GetBucketReset().Bucket200.Count, 0);
  // The pass must have taken the table as well, or the same statuses would go out again with the
  // next one.
  EXPECT_EQ(status_meter.ResetStat()->Size(), 0);
  EXPECT_EQ(s.Tags.Size(), 0);

  std::vector<std::shared_ptr<pack::TagCountPack>> gw;
  // One run served both tasks, so the gateway pack is picked from the sink without running the
  // cycle again.
  for (const auto& sent : sink_.Packs()) {
    auto p = std::dynamic_pointer_cast<pack::TagCountPack>(sent.pack);
    if (p->Category == "tx_gw") gw.push_back(p);
  }
  ASSERT_EQ(gw.size(), 1u);
  EXPECT_EQ(Keys(*gw[0]), (std::vector<std::string>{"count", "error_count", "total_time", "gw_time",
                                                    "api_time"}));
  EXPECT_EQ(gw[0]->GetLong("count"), 2);
  EXPECT_EQ(gw[0]->GetLong("error_count"), 1);
  EXPECT_EQ(gw[0]->GetLong("total_time"), 100);
  EXPECT_EQ(gw[0]->GetLong("gw_time"), 30);
  EXPECT_EQ(gw[0]->GetLong("api_time"), 70);
}

TEST_F(TagCounterTest, DefaultsSendNoGatewayPackAndSwitchOffStatus) {
  limit_ = 5'000;
  EXPECT_TRUE(Run(TestHooks(Conf(), limit_), "tx_gw").empty());
  (void)sink_.Take();
  // The first run sent a tx_status pack of its own, which had to be taken out or the second Run
  // would return it. The clock goes back so that a pass takes place at all.
  clock_.Set(kStart);
  EXPECT_TRUE(Run(TestHooks(Conf("tx_status_meter_enabled=false"), limit_), "tx_status").empty());
}

class OssLogTest : public TagCounterTest {
 protected:
  std::shared_ptr<Config> OssConf(const std::string& command) {
    auto c = Conf("korvex.oname=web-1");
    c->ConfOSS.OSSLogEnabled = true;
    c->ConfOSS.OSSLogProcess = "nginx";
    c->ConfOSS.OSSLogProcessPath = "/usr/sbin";
    c->ConfOSS.OSSLogConfig = "nginx.conf";
    c->ConfOSS.OSSLogConfigPath = "/etc/nginx";
    c->ConfOSS.OSSLogCommandInfo = command;
    return c;
  }
  // The #! line and the execute bit let the script be started directly, since the Run hook puts no
  // shell in front of it.
  std::string Script(const std::string& body) {
    const auto p = dir_.Write("info.sh", "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(::chmod(p.c_str(), 0755), 0);
    return p.string();
  }
  support::TempDir dir_;
};

TEST_F(OssLogTest, TagsProcessFiguresAndCpuTimeFromTheSecondPass) {
  limit_ = 9'000;  // two passes
  auto hooks = TestHooks(OssConf(Script("echo \"nginx $1\"") + " 1.25"), limit_);
  // The hook adds before it reports, so the two passes read 3500 and 6000.
  double cpu = 1000;
  hooks.ProcessInfo = [&](const std::string& name) {
    EXPECT_EQ(name, "nginx");
    cpu += 2500;  // 2.5 s of CPU per 5 s pass, in one process; 43 is new in the second pass
    korvex::util::sys::ProcessFigures f;
    f.Figures = {{"cpu_proc", 12.5}, {"heap_proc", 4096.9}};
    f.CpuMillis = std::map<int32_t, double>{{42, cpu}};
    // True just at 6000, in the second pass. Were process 43 counted, the rate would come from
    // 102499 / 5 and not from 2500 / 5.
    if (cpu > 4000) (*f.CpuMillis)[43] = 99999;
    return f;
  };
  const auto packs = Run(hooks, "log_open_counter");
  ASSERT_EQ(packs.size(), 2u);
  const auto& first = *packs[0];
  EXPECT_EQ(first.GetTag("otype"), "21");
  EXPECT_EQ(first.GetTag("subtype"), "1");
  EXPECT_EQ(first.GetTag("ip"), "192.168.0.1");
  EXPECT_EQ(first.GetTag("host_uuid"), "UUID-1");
  EXPECT_EQ(first.GetTag("oname"), "web-1");
  EXPECT_EQ(first.GetTag("process"), "nginx");
  EXPECT_EQ(first.GetTag("process_path"), "/usr/sbin");
  EXPECT_EQ(first.GetTag("config"), "nginx.conf");
  EXPECT_EQ(first.GetTag("config_path"), "/etc/nginx");
  EXPECT_EQ(first.GetFloat("cpu_proc"), 12.5);
  // The fraction is cut off, not rounded: 4096.9 gives 4096.
  EXPECT_EQ(first.GetLong("heap_use"), 4096);
  EXPECT_EQ(first.Get("cpu_time"), nullptr) << "no earlier pass";
  EXPECT_EQ(Text(first, "description"), "nginx 1.25\n");
  EXPECT_EQ(packs[1]->GetLong("cpu_time"), 500) << "2500 ms over 5 s";
}

TEST_F(OssLogTest, TheInfoCommandRunsWithoutAShell) {
  limit_ = 5'000;
  const auto marker = dir_.Path() / "ran";
  struct Case {
    const char* name;
    std::string command;
    std::string description;
  };
  // The last command splits into echo, "a b;", touch and the path, so echo prints the rest joined
  // by spaces and touch never runs.
  const Case cases[] = {
      {"failing command", Script("exit 3"), "<absent>"},
      {"missing program", (dir_.Path() / "none").string(), "<absent>"},
      {"shell text stays arguments", "echo 'a b'; touch " + marker.string(),
       "a b; touch " + marker.string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sink_.Take();
    clock_.Set(kStart);
    const auto packs = Run(TestHooks(OssConf(c.command), limit_), "log_open_counter");
    ASSERT_EQ(packs.size(), 1u) << "sent with or without a description";
    EXPECT_EQ(Text(*packs[0], "description"), c.description);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Quoted text joins onto what stands next to it, so a'b c'd is one word, and an empty pair of
// quotes still yields an empty argument.
TEST(SplitCommandTest, Words) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"nginx -v", {"nginx", "-v"}},
      {"  a\tb  ", {"a", "b"}},
      {"sh -c 'x y' \"\"", {"sh", "-c", "x y", ""}},
      {"a'b c'd", {"ab cd"}},
      {"", {}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(SplitCommand(line), want) << line;
}

}  // namespace
}  // namespace korvex::agent::countertag
