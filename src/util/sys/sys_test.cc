/*
 * Checks the host and process readings of sys.h and CpuPercentReader against a made-up proc tree.
 * Each test writes the files it needs below a temporary directory, points an osinfo::Host at that
 * tree and compares the parsed figures with values worked out by hand. Rates need two readings, so
 * those tests write one state, let the code read it, then write the next. A few checks go to the
 * real machine instead and assert only loose bounds. The process test also shares a process-wide
 * cache, which it empties before and after use.
 */
#include "util/sys/sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "baselib/util/envutil/envutil.h"
#include "test/support/TempDir.h"
#include "test/support/TestClock.h"
#include "util/sys/CpuPercentReader.h"
#include "util/sys/osinfo/osinfo.h"

namespace korvex::util::sys {
namespace {

using korvex::test::support::TempDir;
using korvex::test::support::TestClock;

class SysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.Proc = (dir_.Path() / "proc").string();
    host_.Passwd = (dir_.Path() / "passwd").string();
    // Fixed tick and page sizes keep the expected numbers independent of the machine: 10000 ticks
    // are 100 s, 50 pages are 204800 bytes.
    host_.ClockTicks = 100;
    host_.PageSize = 4096;
    host_.PhysPages = 1 << 20;
  }
  TempDir dir_;
  osinfo::Host host_;
};

TEST_F(SysTest, CPUTypeIsTheFirstModelName) {
  // The "model" line comes before "model name", so a match on the prefix alone would return 85.
  // The second processor's name must not replace the first.
  dir_.Write("proc/cpuinfo",
             "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
             "model name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n\n"
             "processor\t: 1\nmodel name\t: Other\n");
  std::string err;
  EXPECT_EQ(GetCPUType(host_, &err), "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
  dir_.Write("proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\n");
  EXPECT_EQ(GetCPUType(host_, &err), std::nullopt);
  EXPECT_NE(err.find("no processor model"), std::string::npos);
  osinfo::Host missing;
  missing.Proc = (dir_.Path() / "none").string();
  EXPECT_EQ(GetCPUType(missing, &err), std::nullopt);
}

TEST_F(SysTest, HostProcNamesTheTree) {
  namespace envutil = korvex::baselib::util::envutil;
  envutil::Set("HOST_PROC", "/host/proc");
  EXPECT_EQ(ProcHost().Proc, "/host/proc");
  // The environment belongs to the whole process; without this, later tests would still see
  // /host/proc.
  envutil::Unset("HOST_PROC");
  EXPECT_EQ(ProcHost().Proc, "/proc");
}

TEST_F(SysTest, MemoryUsedLeavesCachesOut) {
  // 8 GiB of which 3 GiB used: 1 GiB free, 1 GiB buffers, 2 GiB cached, 1 GiB reclaimable slab.
  dir_.Write("proc/meminfo",
             "MemTotal:        8388608 kB\nMemFree:         1048576 kB\n"
             "MemAvailable:    5000000 kB\nBuffers:         1048576 kB\n"
             "Cached:          2097152 kB\nSwapCached:            0 kB\n"
             "SReclaimable:    1048576 kB\n");
  // In kB: 8388608 - 1048576 - 1048576 - 2097152 - 1048576 = 3145728, which is 3 GiB and 37.5 % of
  // the total. MemAvailable plays no part: subtracting it would give 3388608.
  auto m = GetSysMemInfo(host_);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->VirtualTotal, uint64_t{8} << 30);
  EXPECT_EQ(m->VirtualUsed, uint64_t{3} << 30);
  EXPECT_EQ(m->VirtualFree, uint64_t{1} << 30);
  EXPECT_DOUBLE_EQ(m->VirtualUsedPercent, 37.5);
  EXPECT_EQ(m->SwapUsed + m->SwapFree, m->SwapTotal);

  // More in the caches than the total (seen in containers) is no use at all, not a wrapped sum.
  dir_.Write("proc/meminfo", "MemTotal: 100 kB\nMemFree: 80 kB\nCached: 50 kB\n");
  EXPECT_EQ(GetSysMemInfo(host_)->VirtualUsed, 0u);

  osinfo::Host missing;
  missing.Proc = (dir_.Path() / "none").string();
  EXPECT_FALSE(GetSysMemInfo(missing).has_value());
  // Asks the real machine, so only a floor of 1 MiB can be expected; a failed reading becomes 0
  // and fails here.
  EXPECT_GT(GetMemorySize().value_or(0), int64_t{1} << 20);
}

TEST_F(SysTest, CPUTimesInSeconds) {
  dir_.Write("proc/stat", "cpu  10000 200 5000 85000 300 40 60 70 80 90\ncpu0 1 1 1 1\n");
  const SysCpuInfo t = GetCPUTimes(host_);
  EXPECT_DOUBLE_EQ(t.User, 100);
  EXPECT_DOUBLE_EQ(t.Nice, 2);
  EXPECT_DOUBLE_EQ(t.System, 50);
  EXPECT_DOUBLE_EQ(t.Idle, 850);
  EXPECT_DOUBLE_EQ(t.Iowait, 3);
  EXPECT_DOUBLE_EQ(t.Irq, 0.4);
  EXPECT_DOUBLE_EQ(t.Softirq, 0.6);
  EXPECT_DOUBLE_EQ(t.Steal, 0.7);
  EXPECT_DOUBLE_EQ(t.Guest, 0.8);
  EXPECT_DOUBLE_EQ(t.GuestNice, 0.9);
  // Guest and guest-nice stay out of the sum, since Linux already counts them within user and
  // nice; the total is 1006.7.
  EXPECT_DOUBLE_EQ(t.Total, 100 + 2 + 50 + 850 + 3 + 0.4 + 0.6 + 0.7);
  EXPECT_EQ(t.Stolen, 0);
  // Without a "cpu" line the times are zero rather than an error.
  dir_.Write("proc/stat", "intr 1 2\n");
  EXPECT_EQ(GetCPUTimes(host_).Total, 0);
}

TEST_F(SysTest, BusyPercentBetweenReadings) {
  dir_.Write("proc/stat", "cpu  1000 0 0 9000 0 0 0 0 0 0\n");
  // Construction takes the first reading, 1000 busy of 10000. The first case then has 1400 of
  // 11000, hence 400 of 1000.
  CpuPercentReader reader(host_);
  struct Case {
    const char* stat;
    double want;
  };
  // The order matters, as each row is measured against the one before it. In the third, busy rises
  // from 1400 to 1500 while the total falls from 11100 to 11000, which gives 100 instead of a
  // division by a negative span.
  const Case cases[] = {
      {"cpu  1300 0 100 9600 0 0 0 0 0 0\n", 40},   // 400 busy of 1000
      {"cpu  1300 0 100 9700 0 0 0 0 0 0\n", 0},    // busy did not grow
      {"cpu  1400 0 100 9500 0 0 0 0 0 0\n", 100},  // total did not grow
      {"cpu  1500 0 100 9500 0 0 0 0 0 0\n", 100},  // all busy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    dir_.Write("proc/stat", c.stat);
    EXPECT_DOUBLE_EQ(reader.Next().Percent, c.want);
  }
}

TEST_F(SysTest, ProcessFiguresOfTheNamedProcessesAndTheAgent) {
  auto& clock = TestClock(1'700'000'000'000);
  // The ticks land in the user time field of stat, and the pages in the resident field of statm,
  // its second.
  const auto write = [&](int pid, const char* name, int64_t ticks, int64_t rss_pages) {
    const std::string p = "proc/" + std::to_string(pid) + "/";
    dir_.Write(p + "status", std::string("Name:\t") + name + "\nPPid:\t1\n");
    dir_.Write(p + "stat", std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 0 0 0 0 0 " +
                               std::to_string(ticks) + " 0 0 0 20 0 1 0 100 0 0\n");
    dir_.Write(p + "cmdline", name);
    dir_.Write(p + "statm", "1 " + std::to_string(rss_pages) + " 0\n");
  };
  const auto sample = [&](int64_t total, int64_t a, int64_t b, int64_t self) {
    dir_.Write("proc/stat", "cpu  " + std::to_string(total) + " 0 0 0 0 0 0 0 0 0\n");
    write(10, "java", a, 100);
    write(11, "java", b, 200);
    write(12, "python", 0, 400);
    write(77, "korvex", self, 50);
  };
  sample(1000, 0, 0, 0);
  // A list cached by an earlier test would otherwise serve as the first reading.
  osinfo::SaveCache(osinfo::kProcessCacheKey, std::any());
  // Waiting moves the test clock on instead of blocking.
  host_.Sleep = [&](int64_t) { clock.Advance(1000); };
  (void)osinfo::GetProcessPerfList(host_);
  clock.Advance(5000);
  sample(2000, 100, 300, 50);  // 10 % and 30 % of 1000 ticks, the agent 5 %

  const ProcessFigures f = GetProcessInfo("java", host_, host_, 77);
  // Both java processes are summed, 10 + 30; python's 400 pages likewise stay out of the memory
  // figure below.
  EXPECT_FLOAT_EQ(static_cast<float>(f.Get("cpu_proc")), 40);
  EXPECT_DOUBLE_EQ(f.Get("heap_proc"), 300 * 4096);
  EXPECT_FLOAT_EQ(static_cast<float>(f.Get("self_cpu_proc")), 5);
  EXPECT_DOUBLE_EQ(f.Get("self_heap_proc"), 50 * 4096);
  ASSERT_TRUE(f.CpuMillis.has_value());
  EXPECT_EQ(f.CpuMillis->size(), 2u);
  EXPECT_DOUBLE_EQ(f.CpuMillis->at(11), 3000);  // 300 ticks at 100 a second

  // An empty name yields nothing at all, not even the agent's own figures, although its pid is
  // given.
  const ProcessFigures none = GetProcessInfo("", host_, host_, 77);
  EXPECT_TRUE(none.Figures.empty());
  EXPECT_FALSE(none.CpuMillis.has_value());
  osinfo::SaveCache(osinfo::kProcessCacheKey, std::any());
}

TEST_F(SysTest, DiskUsedPercentOfTheExactMountPoint) {
  const std::string root = dir_.Path().string();
  // The mount table is made up but names a real directory, so the percentage depends on the
  // machine's disk and only its range is checked.
  dir_.Write("proc/self/mountinfo", "20 1 0:99 / " + root + " rw - nfs4 srv:/x rw\n");
  dir_.Write("proc/diskstats", "");
  const float used = GetSysDiskUsedPercent(root, host_);
  EXPECT_GT(used, 0.0f);
  EXPECT_LE(used, 100.0f);
  // A path below a mount point does not fall back to that mount's figure.
  EXPECT_EQ(GetSysDiskUsedPercent(root + "/sub", host_), 0.0f);
  osinfo::Host missing = host_;
  missing.Proc = (dir_.Path() / "none").string();
  missing.Sleep = [](int64_t) {};
  EXPECT_EQ(GetSysDiskUsedPercent(root, missing), 0.0f);
}

TEST_F(SysTest, ProcessNameByPid) {
  dir_.Write("proc/42/comm", "python3\n");
  dir_.Write("proc/43/status", "no comm file\n");
  struct Case {
    int32_t pid;
    const char* want;
  };
  // In order: a name whose line feed is stripped, a process directory without comm, no directory,
  // and a negative pid. The last three give an empty name.
  for (const Case& c : {Case{42, "python3"}, Case{43, ""}, Case{44, ""}, Case{-1, ""}}) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(GetProcessInfoByPid(host_, c.pid), c.want);
  }
  EXPECT_FALSE(GetProcessInfoByPid(static_cast<int32_t>(::getpid())).empty());
  EXPECT_GE(NumCPU(), 1);
}

}  // namespace
}  // namespace korvex::util::sys
