/*
 * Runs NvidiaPoller against a shell script that takes the place of nvidia-smi and checks which
 * packs reach a recording sink. Each test writes a FakeTool body, builds hooks with TestHooks and
 * replaces the hooks it needs to observe or control, above all Wait, which Iteration calls after a
 * quick run or while switched off. Most checks wait for a condition, because the poller works on
 * its own thread. One test feeds Line directly, and the back-off table needs no poller at all.
 */
#include "thirdparty/nvidiasmi/NvidiaPoller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "baselib/lang/pack/TagCountPack.h"
#include "test/support/Processes.h"
#include "test/support/RecordingSink.h"
#include "test/support/TempDir.h"
#include "test/support/Wait.h"
#include "thirdparty/nvidiasmi/test_report.h"

namespace korvex::thirdparty::nvidiasmi {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace support = korvex::test::support;
using korvex::baselib::util::sync::LoopThread;

// A stand-in nvidia-smi: records each start's arguments, then runs the given shell body.
class FakeTool {
 public:
  // The start is recorded before the body runs, so a tool that exits at once or hangs still
  // counts. The cd lets a body name report.xml and pid without a path.
  explicit FakeTool(const std::string& body) {
    dir_.Write("report.xml", Report());
    const auto script = dir_.Write(
        "bin/nvidia-smi", "#!/bin/sh\necho \"$@\" >> '" + (dir_.Path() / "starts").string() +
                              "'\ncd '" + dir_.Path().string() + "'\n" + body + "\n");
    // Without the execute bit the poller could not start the script.
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    program_ = script.string();
  }
  static std::string Report() { return testdata::TwoGpuReport(); }

  const std::string& Program() const { return program_; }
  // A file the tool's body writes in its folder.
  std::string File(const char* name) const { return (dir_.Path() / name).string(); }
  // Without a single start the file does not exist, and the result is an empty vector.
  std::vector<std::string> Starts() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.Path() / "starts");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  support::TempDir dir_;
  std::string program_;
};

// The hooks keep a pointer to the sink, so the sink has to be declared before the poller and thus
// outlive its thread. The same holds for what a test's own lambdas capture by reference.
NvidiaPoller::Hooks TestHooks(const FakeTool& tool, support::RecordingSink& sink) {
  NvidiaPoller::Hooks h;
  h.Program = tool.Program();
  h.Enabled = [] { return true; };
  h.Identity = [] { return std::pair<int64_t, int32_t>(11, 22); };
  h.Sink = &sink;
  h.Wait = [](LoopThread& t, int64_t ms) { return t.WaitMillis(ms); };
  return h;
}

TEST(NvidiaPollerTest, EachReportOfARunBecomesOneHiddenPackPerGpu) {
  // Two reports, the first behind the declaration lines, then the tool keeps running.
  FakeTool tool(
      "echo '<?xml version=\"1.0\" ?>'\n"
      "echo '<!DOCTYPE nvidia_smi_log SYSTEM \"nvsmi_device_v12.dtd\">'\n"
      "cat report.xml; cat report.xml; exec sleep 30");
  support::RecordingSink sink;
  NvidiaPoller poller(TestHooks(tool, sink));
  poller.Start();
  // Two reports of two GPUs each make four packs.
  ASSERT_TRUE(sink.WaitFor(4));
  const auto sent = sink.Packs();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.route, support::RecordingSink::Route::kHide);
    EXPECT_TRUE(s.flush);
    const auto* p = dynamic_cast<const pack::TagCountPack*>(s.pack.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Category, "server_nvidiasmi");
    EXPECT_EQ(p->Pcode, 11);
    EXPECT_EQ(p->Oid, 22);
  }
  // The shell's $@ leaves out the program name, so only the options appear. A single entry also
  // shows that both reports came from one run.
  EXPECT_EQ(tool.Starts(), std::vector<std::string>{"-x -q -a -l 5"});
  // Destroying the poller kills the running tool and returns at once.
}

TEST(NvidiaPollerTest, LinesThatEndTheRunEarly) {
  struct Case {
    const char* name;
    std::string body;
    size_t packs;
  };
  // In the first case the bad pid costs the two packs of the first report, and the second report
  // still counts. In the second case 70000 bytes exceed the limit of 65536, so the report after
  // that line is not read. In the third case the shell's command substitution removes the final
  // line end, and ReadLines passes on the rest once the output has ended.
  const Case cases[] = {
      {"a bad pid drops only its report",
       "sed 's#<pid>1201</pid>#<pid>x</pid>#' report.xml; cat report.xml", 2},
      {"a line over 64 KiB ends the reading",
       "cat report.xml; head -c 70000 /dev/zero | tr '\\0' a; echo; cat report.xml", 2},
      {"a last report without a line end still counts", "printf '%s' \"$(cat report.xml)\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool tool(c.body);
    support::RecordingSink sink;
    auto hooks = TestHooks(tool, sink);
    std::atomic<int> runs{0};
    // Iteration calls Wait after RunOnce has returned, so once runs is above 0 the packs of that
    // run have all been sent. Stopping here keeps it to one run.
    hooks.Wait = [&](LoopThread& t, int64_t) {
      ++runs;
      t.Stop();
      return false;
    };
    NvidiaPoller poller(std::move(hooks));
    poller.Start();
    ASSERT_TRUE(support::Eventually([&] { return runs.load() > 0; }));
    EXPECT_EQ(sink.Packs().size(), c.packs);
  }
}

TEST(NvidiaPollerTest, ATextThatNeverClosesIsDroppedAndTheNextReportCounts) {
  FakeTool tool("true");
  support::RecordingSink sink;
  auto hooks = TestHooks(tool, sink);
  NvidiaPoller poller(std::move(hooks));  // not started: lines are fed by hand
  const std::string mib(1 << 20, 'x');
  // Each line adds 1048579 bytes, so the 16th brings the document to 16777264, past the limit of
  // 16777216. The document is dropped there, and the 17th line is skipped.
  for (int i = 0; i < 17; ++i) poller.Line("<a>" + mib);
  // The closing line ends the skipping without a decode, so the next report starts with an empty
  // document.
  poller.Line("</nvidia_smi_log>");
  EXPECT_TRUE(sink.Packs().empty());
  const std::string report = FakeTool::Report();
  size_t begin = 0;
  // Line gets each line without its line end, as ReadLines would pass it. It decodes and sends on
  // the calling thread, so the packs can be counted right after the loop.
  for (size_t nl; (nl = report.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    poller.Line(std::string_view(report).substr(begin, nl - begin));
  }
  EXPECT_EQ(sink.Packs().size(), 2u);
}

TEST(NvidiaPollerTest, BackoffDoublesUpToItsCeiling) {
  const std::pair<int, int64_t> cases[] = {{1, 1000},  {2, 2000},  {3, 4000},  {4, 8000},
                                           {6, 32000}, {7, 60000}, {40, 60000}};
  // The 6th wait is 1000 << 5 = 32000, and the 7th would be 64000 but is held at 60000. For n = 40
  // the shift stops at 16, which keeps the value far from overflow.
  for (const auto& [n, ms] : cases) EXPECT_EQ(NvidiaPoller::BackoffMillis(n), ms) << n;
}

// Waits are counted on a virtual clock, so ten seconds of back-off pass at once.
TEST(NvidiaPollerTest, AToolThatExitsAtOnceIsRestartedOnlyAsTheBackoffAllows) {
  FakeTool tool("exit 1");
  support::RecordingSink sink;
  auto hooks = TestHooks(tool, sink);
  std::mutex mu;
  int64_t virtual_ms = 0;
  std::vector<int64_t> waits;
  std::atomic<bool> done{false};
  hooks.Wait = [&](LoopThread& t, int64_t ms) {
    std::lock_guard lock(mu);
    waits.push_back(ms);
    virtual_ms += ms;
    // The sums are 1000, 3000, 7000 and 15000, so the fourth wait passes the limit and ends the
    // thread before a fifth start.
    if (virtual_ms >= 10000) {
      done = true;
      t.Stop();
      return false;
    }
    return true;
  };
  NvidiaPoller poller(std::move(hooks));
  poller.Start();
  ASSERT_TRUE(support::Eventually([&] { return done.load(); }));
  std::lock_guard lock(mu);
  // Starts at 0, 1, 3 and 7 s; the fifth would be at 15 s.
  EXPECT_EQ(tool.Starts().size(), 4u);
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000}));
  EXPECT_TRUE(sink.Packs().empty());
}

// A tool that hangs, falls silent or leaves a grandchild holding its output is killed with
// its process group and reaped, and the poller goes on.
TEST(NvidiaPollerTest, ARunThatDoesNotEndByItselfIsEnded) {
  struct Case {
    const char* name;
    std::string body;
    int64_t silence;  // SilenceMillis
    bool switch_off;  // switched off once the tool runs
    size_t packs;
  };
  // With exec the sleep keeps the shell's pid, so the pid file names the process that must end. In
  // the last case it names the grandchild, which holds the pipe open after the tool has exited.
  const Case cases[] = {
      {"switched off while it hangs", "echo $$ > pid; exec sleep 1000",
       NvidiaPoller::kMaxSilenceMillis, true, 0},
      {"silent", "echo $$ > pid; exec sleep 1000", 200, false, 0},
      {"exits while a grandchild holds its output",
       "sleep 1000 & echo $! > pid; cat report.xml; exit 0", NvidiaPoller::kMaxSilenceMillis, false,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool tool(c.body);
    support::RecordingSink sink;
    auto hooks = TestHooks(tool, sink);
    hooks.SilenceMillis = c.silence;
    // Atomic because the test thread writes it while the poller thread reads it.
    std::atomic<bool> enabled{true};
    hooks.Enabled = [&] { return enabled.load(); };
    NvidiaPoller poller(std::move(hooks));
    poller.Start();
    pid_t pid = 0;
    // The pid file proves that the tool runs, so the switch-off below meets a live process.
    ASSERT_TRUE(
        support::Eventually([&] { return (pid = support::PidFromFile(tool.File("pid"))) > 0; }));
    if (c.switch_off) {
      // Set before the wake, because the poller's wake handler kills the tool only if it already
      // finds the switch off.
      enabled = false;
      LoopThread::WakeAll();  // as a reload of the configuration does
    }
    EXPECT_TRUE(support::Eventually([&] { return support::ProcessEnded(pid); }));
    // Unless switched off, the next run starts after the back-off of a quick one.
    EXPECT_TRUE(
        support::Eventually([&] { return tool.Starts().size() >= (c.switch_off ? 1 : 2); }));
    EXPECT_GE(sink.Packs().size(), c.packs);
  }
}

TEST(NvidiaPollerTest, SwitchedOffStartsNothingAndLooksAgainAfterTenSeconds) {
  FakeTool tool("cat report.xml");
  support::RecordingSink sink;
  auto hooks = TestHooks(tool, sink);
  hooks.Enabled = [] { return false; };
  std::atomic<int64_t> waited{0};
  hooks.Wait = [&](LoopThread& t, int64_t ms) {
    waited = ms;
    t.Stop();
    return false;
  };
  NvidiaPoller poller(std::move(hooks));
  poller.Start();
  ASSERT_TRUE(support::Eventually([&] { return waited.load() != 0; }));
  EXPECT_EQ(waited.load(), NvidiaPoller::kDisabledWaitMillis);
  EXPECT_TRUE(tool.Starts().empty());
}

}  // namespace
}  // namespace korvex::thirdparty::nvidiasmi
