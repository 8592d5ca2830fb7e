// The tasks that measure the agent, its processes and the host: agent info, process, heap, pack
// version, system and the cluster's system task.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/counter/TaskAgentInfo.h"
#include "agent/counter/TaskHeapMem.h"
#include "agent/counter/TaskPackVersion.h"
#include "agent/counter/TaskProc.h"
#include "agent/counter/TaskSystemPerf.h"
#include "agent/counter/TaskSystemPerfKube.h"
#include "agent/counter/counter.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"
#include "test/support/ConfigFixture.h"
#include "test/support/RecordingSink.h"
#include "test/support/TempDir.h"
#include "test/support/TestClock.h"
#include "test/support/TestLogHome.h"
#include "util/sys/osinfo/osinfo.h"
#include "util/sys/sys.h"

namespace korvex::agent::counter {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace osinfo = korvex::util::sys::osinfo;
using korvex::test::support::FakeClock;
using korvex::test::support::RecordingSink;
using korvex::test::support::TempDir;
using korvex::test::support::TestClock;

constexpr int64_t kHostStart = 1'699'999'300'000;  // 100 s past a full hour
constexpr uint64_t kGiB = uint64_t{1} << 30;

class HostTasksTest : public korvex::test::support::ConfigFixture {
 protected:
  // Points the tasks at a fake proc tree in a temporary directory, a fake clock and a recording
  // sink, so the expected figures follow from the files a test writes.
  void SetUp() override {
    // The log's home first: the cycle tests of this program read the log written there.
    korvex::test::support::UseProgramLogHome();
    ConfigFixture::SetUp();
    clock_ = &TestClock(kHostStart);
    // These caches outlive a test. Emptied here, they cannot hand an earlier test's sample to the
    // first run as its previous one.
    osinfo::SaveCache(osinfo::kProcessCacheKey, std::any());
    osinfo::SaveCache(osinfo::kDiskCacheKey, std::any());
    host_.Proc = (proc_.Path()).string();
    host_.Passwd = (proc_.Path() / "passwd").string();
    host_.ClockTicks = 100;
    host_.PageSize = 4096;
    host_.PhysPages = 1 << 21;
    // A wait takes no real time: it moves the fake clock, then lets the test rewrite the proc
    // files. That is how one run can see two different samples.
    host_.Sleep = [this](int64_t ms) {
      clock_->Advance(ms);
      if (on_sleep_) on_sleep_();
    };
    ctx_.Sink = &sink_;
    ctx_.GetIdentity = [] { return Identity{10, 20, "app-1", 0x0a000001, ""}; };
    ctx_.Proc = host_;
    ctx_.Os = host_;
    ctx_.SelfPid = 77;
    ctx_.SelfMeter = [this](float cpu, int64_t kib) { self_.emplace_back(cpu, kib); };
    ctx_.Node = &node_;
    ctx_.Home = [] { return std::string("/no/such/home"); };
    proc_.Write("uptime", "1000.00 0\n");
  }
  void TearDown() override {
    osinfo::SaveCache(osinfo::kProcessCacheKey, std::any());
    osinfo::SaveCache(osinfo::kDiskCacheKey, std::any());
    // The boot info is global too, so it is cleared before the next test builds its tasks.
    CounterStaticAgentBootInfo.store(nullptr);
    ConfigFixture::TearDown();
  }

  void Meminfo(uint64_t total_kib, uint64_t free_kib) {
    proc_.Write("meminfo", "MemTotal: " + std::to_string(total_kib) +
                               " kB\nMemFree: " + std::to_string(free_kib) + " kB\n");
  }
  // All CPU time goes in the user-time field of stat and the system-time field stays 0, so `ticks`
  // is the process's whole use. Resident memory is the second number of statm, in pages.
  void Process(int pid, const std::string& name, int64_t ticks, int64_t rss_pages) {
    const std::string p = std::to_string(pid) + "/";
    proc_.Write(p + "status", "Name:\t" + name + "\nPPid:\t1\n");
    proc_.Write(p + "stat", std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 0 0 0 0 0 " +
                                std::to_string(ticks) + " 0 0 0 20 0 1 0 100 0 0\n");
    proc_.Write(p + "cmdline", name);
    proc_.Write(p + "statm", "1 " + std::to_string(rss_pages) + " 0\n");
  }
  // Two processes named java, another program and the agent, at `total` host ticks.
  void Sample(int64_t total, int64_t java1, int64_t java2, int64_t self) {
    // The whole total stands in the user column, so the host's tick difference between two samples
    // is just the difference of `total`.
    proc_.Write("stat", "cpu  " + std::to_string(total) + " 0 0 0 0 0 0 0 0 0\n");
    Process(10, "java", java1, 100);
    Process(11, "java", java2, 200);
    Process(12, "python", 0, 400);
    Process(77, "korvex", self, 50);
  }
  std::unique_ptr<pack::CounterPack1> Run(Task& t) {
    auto p = pack::NewCounterPack1();
    t.process(*p);
    return p;
  }

  FakeClock* clock_ = nullptr;
  TempDir proc_;
  osinfo::Host host_;
  std::function<void()> on_sleep_;
  RecordingSink sink_;
  korvex::agent::kube::NodeState node_;
  std::vector<std::pair<float, int64_t>> self_;
  TaskContext ctx_;
};

// Shares are tick differences over the host's: 100 and 300 of 1000 give 10 % and 30 %, summed to
// 40. Memory is summed the same way, 100 + 200 pages; the 400 pages of python stay out because its
// name does not match.
TEST_F(HostTasksTest, ProcessTaskSumsTheNamedProcesses) {
  Load("app_process_name=java\n");
  Sample(1000, 0, 0, 0);
  // The first run has no earlier sample: the probe's second sample follows its wait.
  on_sleep_ = [&] { Sample(2000, 100, 300, 50); };  // 10 %, 30 %, the agent 5 %
  TaskProc task(ctx_);
  auto p = Run(task);
  EXPECT_FLOAT_EQ(p->CpuProc, 40);
  EXPECT_EQ(p->HeapUse, 300 * 4096);
  EXPECT_EQ(p->Cputime, 0);  // no earlier run
  ASSERT_EQ(self_.size(), 1u);
  EXPECT_FLOAT_EQ(self_[0].first, 5);
  // 50 pages of 4096 bytes are 200 KiB; the self meter takes KiB while HeapUse is in bytes.
  EXPECT_EQ(self_[0].second, 50 * 4096 / 1024);

  // 4 whole seconds later the two processes have used 4000 CPU ms more.
  on_sleep_ = nullptr;
  clock_->Advance(3000);
  Sample(3000, 200, 600, 100);
  p = Run(task);
  // The two processes gained 100 + 300 ticks. At 100 ticks a second that is 4000 ms, and spread
  // over 4 seconds it gives 1000.
  EXPECT_EQ(p->Cputime, 1000);
  EXPECT_FLOAT_EQ(p->CpuProc, 40);
}

TEST_F(HostTasksTest, ProcessTaskWithoutANameReportsNothing) {
  Load("");
  Sample(1000, 0, 0, 0);
  TaskProc task(ctx_);
  for (int i = 0; i < 2; i++) {
    auto p = Run(task);
    EXPECT_EQ(p->CpuProc, 0);
    EXPECT_EQ(p->HeapUse, 0);
    EXPECT_EQ(p->Cputime, 0);
  }
  // The self meter is called once per run even when no process name is set, here with zeros on the
  // first.
  ASSERT_EQ(self_.size(), 2u);
  EXPECT_EQ(self_[0], std::make_pair(0.0f, int64_t{0}));
}

// MemTotal is 8 GiB. The default version 2 reports it in bytes, version 0 in KiB. With the heap
// switch off the total stays 0, while the version task still writes its number.
TEST_F(HostTasksTest, HeapTotalInBytesOrKiBByVersion) {
  Meminfo(8 * 1024 * 1024, 1024);
  struct Case {
    const char* conf;
    int64_t want;
    uint8_t version;
  };
  for (const Case& c :
       {Case{"", int64_t{8} << 30, 2}, Case{"counter_version=0\n", 8 * 1024 * 1024, 0},
        Case{"_counter_enabled_heap=false\n", 0, 2}}) {
    SCOPED_TRACE(c.conf);
    Load(c.conf);
    TaskHeapMem heap(ctx_);
    TaskPackVersion version;
    auto p = pack::NewCounterPack1();
    p->HeapPerm = 7;
    heap.process(*p);
    version.process(*p);
    EXPECT_EQ(p->HeapTot, c.want);
    EXPECT_EQ(p->Version, c.version);
  }
}

TEST_F(HostTasksTest, SystemTaskSharesAndMemory) {
  proc_.Write("stat",
              "cpu  10000 0 5000 85000 0 0 0 0 0 0\n");  // user 100 s, system 50 s, idle 850 s
  Meminfo(8 * 1024 * 1024, 5 * 1024 * 1024);             // 3 of 8 GiB used
  proc_.Write("self/mountinfo", "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  proc_.Write("diskstats", "");
  struct Case {
    const char* name;
    const char* conf;
    int16_t type;
    bool want_disk;
    int32_t want_cores;  // -1: this machine's
    int32_t want_ip;
  };
  const Case cases[] = {
      {"java", "", 1, false, -1, 0x0a000001},
      {"php measures the root disk", "", 4, true, -1, 0x0a000001},
      {"otel reports no cores", "", 10, false, 0, 0x0a000001},
      {"uuid", "metering_use_linux_uuid_enabled=true\n", 1, false, -1,
       korvex::baselib::util::hash::HashStr("4C4C4544-0042")},
  };
  // The identity has a UUID in each case, so only the configuration key decides whether HostIp
  // carries the address or the hash of the UUID.
  ctx_.GetIdentity = [] { return Identity{10, 20, "app-1", 0x0a000001, "4C4C4544-0042"}; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.conf);
    TaskSystemPerf task(ctx_, c.type);
    auto p = Run(task);
    // The ticks add up to 100000, so 10000 user ticks are 10 % and 5000 system ticks 5 %.
    EXPECT_FLOAT_EQ(p->CpuUsr, 10);
    EXPECT_FLOAT_EQ(p->CpuSys, 5);
    EXPECT_FLOAT_EQ(p->CpuIrq, 0);
    EXPECT_EQ(p->Cpu, 0);  // nothing moved since the task was made
    // 3 of 8 GiB is 37.5 %, cut to a whole 37.
    EXPECT_EQ(p->Mem, 37);
    EXPECT_GE(p->Swap, 0);
    // Only the sign is compared, so the test does not depend on how full a disk is.
    EXPECT_EQ(p->Disk > 0, c.want_disk);
    EXPECT_EQ(p->CpuCores, c.want_cores < 0 ? korvex::util::sys::NumCPU() : c.want_cores);
    EXPECT_EQ(p->HostIp, c.want_ip);
    EXPECT_EQ(p->Netstat, nullptr);
  }
  Load("counter_netstat_enabled=true\n");
  // Create the task before rewriting stat: its constructor takes the sample that the next run is
  // compared with. In the other order nothing would have moved and Cpu would be 0.
  TaskSystemPerf with_netstat(ctx_, 1);
  proc_.Write("stat", "cpu  10300 0 5100 85600 0 0 0 0 0 0\n");  // 400 busy of 1000 ticks
  auto p = Run(with_netstat);
  EXPECT_FLOAT_EQ(p->Cpu, 40);
  ASSERT_NE(p->Netstat, nullptr);
  EXPECT_EQ(p->Netstat->Est, 0);

  Load("_counter_enabled_sys_perf=false\n");
  TaskSystemPerf off(ctx_, 1);
  // A task that is switched off leaves the new pack's fields at zero.
  p = Run(off);
  EXPECT_EQ(p->CpuUsr, 0);
  EXPECT_EQ(p->Mem, 0);
  EXPECT_EQ(p->CpuCores, 0);
}

// Two schedules run side by side here: boot info, and the texts for the application name and trace
// spec. The steps sit just before and on the limits to show that each is inclusive.
TEST_F(HostTasksTest, AgentInfoSendsBootInfoAtFiveMinutesThenEveryHour) {
  Load("mtrace_spec=v1\n");
  auto boot = std::make_shared<pack::ParamPack>();
  boot->PutString("os.name", "linux");
  CounterStaticAgentBootInfo.store(boot);
  node_.SetContainer("abcdef123456");
  TaskAgentInfo task(ctx_);
  // Checks and counts the boot packs sent since the last call, because Take empties the sink.
  const auto boot_sends = [&] {
    int n = 0;
    for (const auto& s : sink_.Take()) {
      auto* p = static_cast<pack::ParamPack*>(s.pack.get());
      EXPECT_EQ(p->Id, 2);
      EXPECT_EQ(p->Time, clock_->NowMillis());
      EXPECT_EQ(p->GetString("os.name"), "linux");
      EXPECT_FALSE(s.flush);
      n++;
    }
    return n;
  };
  struct Step {
    int64_t at;  // ms after creation
    int boot;
    size_t names;
  };
  // Created 100 s past an hour: boot info 5 minutes later, then at the next two full hours.
  const Step steps[] = {{0, 0, 2},         {299'999, 0, 0},   {300'000, 1, 2},  {3'400'000, 0, 2},
                        {3'500'000, 1, 0}, {3'599'999, 0, 0}, {7'100'000, 1, 2}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    clock_->Set(kHostStart + s.at);
    auto p = Run(task);
    EXPECT_EQ(boot_sends(), s.boot);
    EXPECT_EQ(p->ContainerKey, node_.ContainerKey.load());
    size_t names = 0;
    for (const auto& t : sink_.TakeTexts()) {
      // Container texts are marked as once and are checked but not counted, so `names` holds just
      // the two repeated texts.
      if (t.once) {
        EXPECT_EQ(t.kind, pack::CONTAINER);
        EXPECT_EQ(t.text, "abcdef123456");
        continue;
      }
      names++;
      if (t.kind == pack::TEXT_ONAME) {
        EXPECT_EQ(t.hash, 20);
        EXPECT_EQ(t.text, "app-1");
      } else {
        EXPECT_EQ(t.kind, pack::TEXT_MTRACE_SPEC);
        EXPECT_EQ(t.text, "v1");
      }
    }
    EXPECT_EQ(names, s.names);
  }
  EXPECT_EQ(boot->Id, 0);  // the kept pack is not changed
}

// A node figure is taken only if it is less than 10000 ms old and not zero. Otherwise the task
// repeats the last one it took, which is 0 before the first.
TEST_F(HostTasksTest, ClusterSystemTaskKeepsTheLastMetering) {
  Load("");
  TaskSystemPerfKube task(ctx_);
  auto p = Run(task);
  EXPECT_EQ(p->Metering, 0);
  EXPECT_EQ(p->CpuCores, korvex::util::sys::NumCPU());
  EXPECT_EQ(p->HostIp, 0x0a000001);
  node_.Metering = 2.5f;
  node_.NodeRecvTime = kHostStart - 9999;  // fresh
  EXPECT_EQ(Run(task)->Metering, 2.5f);
  node_.Metering = 3.5f;
  node_.NodeRecvTime = kHostStart - 10000;  // stale: the last figure seen
  EXPECT_EQ(Run(task)->Metering, 2.5f);
  // A zero is ignored even when it has just arrived, so 2.5 stays.
  node_.Metering = 0;
  node_.NodeRecvTime = kHostStart;
  EXPECT_EQ(Run(task)->Metering, 2.5f);
}

}  // namespace
}  // namespace korvex::agent::counter
