/*
 * Tests the disk and process probes, mostly on a fixture tree in a temporary directory with fixed
 * system constants, so that the expected figures can be worked out by hand. Rates need two
 * samples: a test calls a probe twice, or rewrites the fixture files in the Sleep hook, which runs
 * between the two samples. The rate cache outlives a test, so the fixture empties its slots before
 * and after. The last tests use a real loop thread and the machine's own /proc.
 */
#include "util/sys/osinfo/osinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "baselib/util/sync/OnceThread.h"
#include "test/support/TempDir.h"
#include "test/support/TestClock.h"

namespace korvex::util::sys::osinfo {
namespace {

using korvex::baselib::util::sync::LoopThread;
using korvex::baselib::util::sync::OnceThread;
using korvex::test::support::TempDir;
using korvex::test::support::TestClock;

// Milliseconds since the epoch; process timestamps are compared with kStart / 1000.
constexpr int64_t kStart = 1'700'000'000'000;

// A fixture /proc and /sys under a temporary directory, with a clean rate cache.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty value reads like an absent slot, so the probe under test finds no earlier sample.
    SaveCache(kDiskCacheKey, std::any());
    SaveCache(kProcessCacheKey, std::any());
    host_.Proc = (dir_.Path() / "proc").string();
    host_.Sys = (dir_.Path() / "sys").string();
    host_.Passwd = (dir_.Path() / "etc/passwd").string();
    // Positive values keep Host from asking sysconf, so the results do not depend on the machine
    // running the test.
    host_.ClockTicks = 100;
    host_.PageSize = 4096;
    host_.PhysPages = 1 << 20;  // 4 GiB
    dir_.Write("proc/uptime", "1000.50 7000.00\n");
  }
  // Empties the cache again so that no fixture sample reaches a later test. dir_ still exists
  // here, since members are destroyed after TearDown.
  void TearDown() override { SetUp(); }

  std::string Mountinfo(const std::string& lines) {
    return dir_.Write("proc/self/mountinfo", lines).string();
  }

  TempDir dir_;
  Host host_;
};

// Builds one mountinfo row. The optional fields stand before the lone "-"; an empty string leaves
// two blanks in a row, which Fields treats as one separator.
std::string Line(int id, int parent, const std::string& dev, const std::string& point,
                 const std::string& type, const std::string& source,
                 const std::string& optional = "shared:1") {
  return std::to_string(id) + " " + std::to_string(parent) + " " + dev + " / " + point +
         " rw,relatime " + optional + " - " + type + " " + source + " rw\n";
}

TEST_F(ProbeTest, MountTableRules) {
  // The temporary directory itself serves as a mount point, so statfs succeeds on it.
  const std::string root = dir_.Path().string();
  std::filesystem::create_directories(dir_.Path() / "dev/disk/by-uuid");
  // The target need not exist: the probe reports the link's stored text and does not follow it.
  std::filesystem::create_symlink("../../sda1", dir_.Path() / "dev/disk/by-uuid/abcd");
  Mountinfo(Line(20, 1, "8:1", root, "ext4", root + "/dev/disk/by-uuid/abcd") +
            Line(21, 20, "0:50", "/var/lib/docker/overlay2/x/merged", "overlay", "overlay") +
            Line(22, 20, "0:22", "/run", "tmpfs", "tmpfs") +
            // The same device mounted again on the same point: reported once.
            Line(23, 20, "8:1", root, "ext4", "/dev/sda1") +
            Line(24, 20, "8:2", "/mnt/my\\040disk", "xfs", "/dev/sda2", "shared:5 master:3") +
            Line(25, 20, "0:60", "/mnt/nfs", "nfs4", "server:/export", ""));
  dir_.Write("proc/diskstats",
             "   8       1 sda1 10 0 100 0 20 0 200 0 0 30 40 0 0 0 0\n"
             "   8       2 sda2 1 0 8 0 2 0 16 0 0 3 4 0 0 0 0\n");

  std::string err;
  // This pass also saves the first sample of sda1 and sda2, which the second pass needs in order
  // to return them.
  auto first = GetDiskOnce(host_, &err);
  ASSERT_TRUE(first.has_value()) << err;
  // The first call has no earlier sample: only the mount without kernel statistics comes back.
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].MountPoint, "/mnt/nfs");
  EXPECT_EQ((*first)[0].FileSystem, "nfs4");
  EXPECT_EQ((*first)[0].DeviceID, "server:/export");

  auto disks = GetDiskOnce(host_, &err);
  ASSERT_TRUE(disks.has_value()) << err;
  // Devices with statistics come first, in diskstats order, and the network mount last. The time
  // between the passes is not controlled here, so no rates are checked.
  ASSERT_EQ(disks->size(), 3u);
  const DiskPerf& a = (*disks)[0];
  EXPECT_EQ(a.MountPoint, root);
  EXPECT_EQ(a.DeviceID, "../../sda1");  // the link's text as stored
  EXPECT_EQ(a.MajorMinor, "8:1");
  EXPECT_EQ(a.MountOption, "rw,relatime");
  EXPECT_GT(a.TotalSpace, 0u);  // statfs of the real directory
  EXPECT_NEAR(a.UsedPercent + a.FreePercent, 100.0f, 1e-3);
  const DiskPerf& b = (*disks)[1];
  EXPECT_EQ(b.MountPoint, "/mnt/my disk");
  EXPECT_EQ(b.FileSystem, "xfs");
  EXPECT_EQ(b.DeviceID, "/dev/sda2");
  EXPECT_EQ(b.TotalSpace, 0u);  // no such directory: figures stay 0
  EXPECT_EQ((*disks)[2].MountPoint, "/mnt/nfs");
}

// The limit of 30 applies while the table is read, so mounts 0 to 29 are kept and the last five
// are dropped.
TEST_F(ProbeTest, AtMostThirtyMountsInTableOrder) {
  std::string lines;
  for (int i = 0; i < 35; i++) {
    lines += Line(100 + i, 1, "9:" + std::to_string(i), "/m" + std::to_string(i), "ext4",
                  "/dev/x" + std::to_string(i));
  }
  Mountinfo(lines);
  // An empty file is no error, just no rows. All mounts then come back unchanged in table order,
  // so one pass is enough.
  dir_.Write("proc/diskstats", "");
  std::string err;
  auto disks = GetDiskOnce(host_, &err);
  ASSERT_TRUE(disks.has_value()) << err;
  ASSERT_EQ(disks->size(), MaxDisks);
  for (size_t i = 0; i < MaxDisks; i++) EXPECT_EQ((*disks)[i].MountPoint, "/m" + std::to_string(i));
}

TEST_F(ProbeTest, ByteRatesCountSectorsOf512BytesWhateverTheHardwareSize) {
  auto& clock = TestClock(kStart);
  dir_.Write("sys/block/sda/queue/hw_sector_size", "4096\n");
  Mountinfo(Line(20, 1, "8:1", "/data", "ext4", "/dev/sda1"));
  dir_.Write("proc/diskstats", "8 1 sda1 100 0 1000 0 50 0 400 0 0 1000 2000\n");
  dir_.Write("proc/uptime", "1000.00 0\n");
  // The first GetDisk finds no earlier sample and takes the second one after its wait.
  host_.Sleep = [&](int64_t ms) {
    EXPECT_EQ(ms, 1000);
    // The hook is asked for 1000 ms but moves the clock by 2000: rates divide by the time measured
    // between samples, not by the wait requested. The uptime below has to move by the same 2
    // seconds, as the queue length is computed from it.
    clock.Advance(2000);
    // Against the first sample: 200 reads, 4000 sectors read, 100 writes, 2000 sectors written,
    // 500 ms busy and 800 weighted ms.
    dir_.Write("proc/diskstats", "8 1 sda1 300 0 5000 0 150 0 2400 0 0 1500 2800\n");
    dir_.Write("proc/uptime", "1002.00 0\n");
  };
  std::string err;
  auto disks = GetDisk(host_, &err);
  ASSERT_EQ(disks.size(), 1u) << err;
  const DiskPerf& d = disks[0];
  EXPECT_DOUBLE_EQ(d.ReadIops, 100);  // 200 reads in 2 s
  EXPECT_DOUBLE_EQ(d.WriteIops, 50);  // 100 writes
  // 4000 sectors of 512 bytes in 2 seconds make 1024000 bytes per second; with the hardware size
  // of 4096 it would be eight times that.
  EXPECT_DOUBLE_EQ(d.ReadBps, 4000 * 512 / 2.0);
  EXPECT_DOUBLE_EQ(d.WriteBps, 2000 * 512 / 2.0);
  EXPECT_FLOAT_EQ(d.IOPercent, 25);      // 500 ms busy of 2000
  EXPECT_FLOAT_EQ(d.QueueLength, 0.4f);  // 800 weighted ms / 200 hundredths x 100 / 1000
  // Shows that the hardware size could be read and still had no part in the rates above.
  EXPECT_EQ(DiskSectorSizeBytes("sda1", host_), 4096);
}

TEST_F(ProbeTest, SectorSizeFromSysBlock) {
  dir_.Write("sys/block/sda/queue/hw_sector_size", " 4096\n");
  dir_.Write("sys/block/sdb/queue/hw_sector_size", "big\n");
  dir_.Write("sys/block/nvme0n1/queue/other", "");
  struct Case {
    const char* device;
    int want;
  };
  // The cases cover a padded number, a partition found by its disk's prefix, text that is no
  // number, a disk without the file and a device without a directory.
  for (const Case& c : {Case{"sda", 4096}, Case{"sda1", 4096}, Case{"sdb3", 512},
                        Case{"nvme0n1p1", 512}, Case{"vda", 512}}) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(DiskSectorSizeBytes(c.device, host_), c.want);
  }
  Host none;
  none.Sys = (dir_.Path() / "missing").string();
  EXPECT_EQ(DiskSectorSizeBytes("sda", none), 512);
}

TEST_F(ProbeTest, MissingMountTableIsAnError) {
  std::string err;
  // An empty hook, so the second attempt follows without a real wait of one second.
  host_.Sleep = [](int64_t) {};
  EXPECT_TRUE(GetDisk(host_, &err).empty());
  EXPECT_NE(err.find("mountinfo"), std::string::npos);
}

// /proc/<pid> files of one process.
void WriteProcess(const TempDir& dir, int pid, const std::string& name, int ppid,
                  const std::string& comm_field, int64_t utime, int64_t stime, bool with_io,
                  const std::string& cmdline) {
  const std::string p = "proc/" + std::to_string(pid) + "/";
  dir.Write(p + "status", "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nPid:\t" +
                              std::to_string(pid) + "\nPPid:\t" + std::to_string(ppid) +
                              "\nUid:\t1000\t1000\t1000\t1000\n");
  // comm_field goes between parentheses and may itself hold blanks and ")", so a reader cannot
  // simply split the line at blanks. utime and stime are fields 14 and 15, and 12000 is the start
  // time in ticks after boot.
  dir.Write(p + "stat", std::to_string(pid) + " (" + comm_field + ") S " + std::to_string(ppid) +
                            " 100 100 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " " +
                            std::to_string(stime) + " 0 0 20 0 1 0 12000 1000000 500\n");
  dir.Write(p + "cmdline", cmdline);
  // Counted in pages: 5000 in total, 256 resident and 64 shared.
  dir.Write(p + "statm", "5000 256 64 10 0 300 0\n");
  if (with_io) {
    dir.Write(p + "io", "rchar: 1\nwchar: 2\nread_bytes: 4096\nwrite_bytes: 8192\n");
  }
}

// Processes 100 and 200 are expected back. The kernel threads, process 2 and its child 3, are left
// out, and so is the "self" directory. Process 200 has no io file and keeps its place with byte
// counts of 0.
TEST_F(ProbeTest, ProcessSampleReadsTheRightFields) {
  TestClock(kStart);
  dir_.Write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:\n");
  dir_.Write("proc/stat", "cpu  100 0 50 850 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
  WriteProcess(dir_, 100, "my app (x) y", 1, "my app (x) y", 250, 50, true,
               std::string("/usr/bin/app\0--flag\0", 20));
  WriteProcess(dir_, 2, "kthreadd", 0, "kthreadd", 0, 0, true, "");
  WriteProcess(dir_, 3, "kworker/0:1", 2, "kworker/0:1", 0, 0, true, "");
  WriteProcess(dir_, 200, "noio", 1, "noio", 1, 1, false, "noio");
  dir_.Write("proc/self/status", "Name:\tx\n");  // not a process id

  const ProcessSample s = MeasureProcesses(host_);
  ASSERT_EQ(s.size(), 2u);
  ASSERT_TRUE(s.contains("100"));
  const ProcessInfo& p = s.at("100");
  EXPECT_EQ(p.Pid, 100);
  EXPECT_EQ(p.PPid, 1);
  EXPECT_EQ(p.Cmd1, "my app (x) y");
  // The NUL after each argument becomes a blank, including the last one.
  EXPECT_EQ(p.Cmd2, "/usr/bin/app --flag ");
  EXPECT_EQ(p.User, "alice");
  EXPECT_EQ(p.State, "S (sleeping)");
  // 250 user ticks plus 50 system ticks.
  EXPECT_DOUBLE_EQ(p.Cpu, 300);
  EXPECT_EQ(p.Timestamp, kStart / 1000);
  // Now, less 1000 whole seconds of uptime, gives the boot time; 12000 ticks at 100 per second add
  // 120 seconds.
  EXPECT_EQ(p.CreateTime, kStart / 1000 - 1000 + 120);
  // The sum of the "cpu" line, 100 + 0 + 50 + 850. The "cpu0" line is not added.
  EXPECT_EQ(p.TotalCpuTime, 1000);
  EXPECT_EQ(p.MemoryBytes, 256 * 4096);
  EXPECT_EQ(p.SharedMemory, 64 * 4096);
  EXPECT_FLOAT_EQ(p.MemoryPercent, 256.0f * 100 / (1 << 20));
  EXPECT_EQ(p.ReadBytes, 4096);
  EXPECT_EQ(p.WriteBytes, 8192);
  EXPECT_EQ(s.at("200").ReadBytes, 0);

  // Without a usable processor total the whole sample is empty, not just the figure.
  dir_.Write("proc/stat", "garbage\n");
  EXPECT_TRUE(MeasureProcesses(host_).empty());
}

TEST(ProcessRatesTest, RatesBetweenTwoSamples) {
  const auto info = [](int pid, const char* cmd, double cpu, int64_t total, int64_t ts,
                       int64_t read) {
    ProcessInfo p;
    p.Pid = pid;
    p.Cmd1 = cmd;
    p.Cmd2 = cmd;
    p.Cpu = cpu;
    p.TotalCpuTime = total;
    p.Timestamp = ts;
    p.ReadBytes = read;
    return p;
  };
  // Process 1 is in both samples, 2 has changed its program, 3 has ended and 4 is new, so one
  // result remains.
  ProcessSample prev = {{"1", info(1, "a", 100, 10000, 50, 0)},
                        {"2", info(2, "b", 0, 10000, 50, 0)},
                        {"3", info(3, "c", 0, 10000, 50, 0)}};
  ProcessSample cur = {{"1", info(1, "a", 150, 10500, 55, 5000)},
                       {"2", info(2, "other", 0, 10500, 55, 0)},  // id reused
                       {"4", info(4, "new", 0, 10500, 55, 0)}};
  auto list = ProcessRates(prev, cur);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Pid, 1);
  EXPECT_FLOAT_EQ(list[0].Cpu, 10);  // 50 of 500 ticks
  // 5000 bytes between seconds 50 and 55.
  EXPECT_FLOAT_EQ(list[0].ReadBps, 1000);
  EXPECT_TRUE(ProcessRates({}, cur).empty());

  // Within one second: not-a-number and infinite rates, not a failure.
  ProcessSample same = {{"1", info(1, "a", 150, 10500, 50, 5000)}};
  auto odd = ProcessRates(prev, same);
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_TRUE(std::isinf(odd[0].ReadBps));
  EXPECT_TRUE(std::isnan(odd[0].WriteBps));
}

TEST_F(ProbeTest, ProcessListTakesASecondSampleWhenThereIsNoFirst) {
  auto& clock = TestClock(kStart);
  dir_.Write("proc/stat", "cpu  100 0 50 850 0 0 0 0 0 0\n");
  WriteProcess(dir_, 100, "app", 1, "app", 10, 0, true, "app");
  int waits = 0;
  host_.Sleep = [&](int64_t) {
    waits++;
    // Process timestamps are whole seconds, so a smaller step could leave no time between the
    // samples.
    clock.Advance(1000);
    // The total goes from 1000 to 1200 ticks while the process goes from 10 to 60, hence the 25
    // percent below.
    dir_.Write("proc/stat", "cpu  200 0 50 950 0 0 0 0 0 0\n");
    WriteProcess(dir_, 100, "app", 1, "app", 60, 0, true, "app");
  };
  auto list = GetProcessPerfList(host_);
  EXPECT_EQ(waits, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FLOAT_EQ(list[0].Cpu, 25);  // 50 of 200 ticks
  // The cache keeps the first sample: the next call compares with it without waiting.
  auto again = GetProcessPerfList(host_);
  EXPECT_EQ(waits, 1);
  ASSERT_EQ(again.size(), 1u);
}

// The samplers run on the counter's loop threads: the wait before a second sample is the loop's
// own, so that a stop ends it at once, not a second later.
TEST_F(ProbeTest, ASamplerOnALoopThreadEndsItsWaitAtAStop) {
  struct Case {
    const char* name;
    std::function<void(const Host&)> sample;
  } cases[] = {
      {"disks (no mount table)", [](const Host& h) { (void)GetDisk(h); }},
      {"processes (no earlier sample)", [](const Host& h) { (void)GetProcessPerfList(h); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A promise can be set just once, so each case has its own.
    std::promise<void> sampling;
    OnceThread t(
        [&](LoopThread&) {
          // Signals before the probe starts, so the Stop() below may come before or during the
          // wait. No Sleep hook is set, which leaves the wait to the loop thread.
          sampling.set_value();
          c.sample(host_);
        },
        LoopThread::Options::Guarded([](std::exception_ptr) { ADD_FAILURE() << "it threw"; }));
    ASSERT_TRUE(t.Start());
    sampling.get_future().wait();
    const auto stop = std::chrono::steady_clock::now();
    t.Stop();
    // The thread's function refers to locals of this iteration, so it has to end before they go
    // out of scope.
    t.Join();
    // Half of the 1000 ms wait, so a wait that ran its full length would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(500));
  }
}

// The iterator's own descriptor is counted as well, in each call alike, so two counts can be
// compared.
size_t OpenFiles() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// A proc file is kept open and read anew from its start; any other file is opened each time, so
// a fixture rewritten in place or replaced by a rename is read as it is now.
TEST(ReadProcFileTest, ProcFilesKeptOpenOthersReadAnew) {
  // Each read of this file adds to the bytes the process has read, which it reports.
  const auto io1 = ReadProcFile("/proc/self/io");
  ASSERT_TRUE(io1.has_value());
  // A copy is needed: the next read of this path overwrites the buffer that io1 points into.
  const std::string first(*io1);
  // Counted after the first read, so the kept descriptor is already included.
  const size_t open = OpenFiles();
  const auto io2 = ReadProcFile("/proc/self/io");
  ASSERT_TRUE(io2.has_value());
  EXPECT_NE(std::string(*io2), first);
  EXPECT_TRUE(io2->starts_with("rchar: "));
  EXPECT_EQ(OpenFiles(), open) << "the same descriptor read again";

  TempDir dir;
  const std::string path = dir.Write("stat", "one\n").string();
  EXPECT_EQ(ReadProcFile(path), "one\n");
  // The buffer grows from 8192 to 16384 and then to 32768 bytes to hold this text.
  dir.Write("stat", std::string(20000, 'x'));  // in place, longer than a first buffer
  EXPECT_EQ(ReadProcFile(path), std::string(20000, 'x'));
  dir.Write("new", "three\n");
  // The path now names another file; a descriptor kept from before would still read the old one.
  std::filesystem::rename(dir.Path() / "new", path);
  EXPECT_EQ(ReadProcFile(path), "three\n");
  EXPECT_EQ(OpenFiles(), open) << "none kept open";
  std::filesystem::remove(path);
  // The text of the last read is still held for this path, yet a failed open gives nothing rather
  // than that old text.
  EXPECT_FALSE(ReadProcFile(path).has_value());
}

}  // namespace
}  // namespace korvex::util::sys::osinfo
