/*
 * Drives the self profiler through its configuration and checks what it leaves outside: state
 * flags, files under logs and HTTP answers. A test loads properties, builds its own profiler and
 * calls Run; later changes go in through Reload alone. The profiler's thread picks these up on a
 * later pass, so the tests poll with Eventually where a state should change and sleep where it
 * should stay as it is. Tests that switch the profiler on set pprof_interval=10, so a 50 ms sleep
 * spans several passes.
 */
#include "agent/pprof/SelfPProf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/support/ConfigFixture.h"
#include "test/support/FakeClock.h"
#include "test/support/Loopback.h"
#include "test/support/Wait.h"

namespace korvex::agent::pprof {
namespace {

namespace fs = std::filesystem;
using korvex::test::support::Eventually;
using namespace std::chrono_literals;

int FreePort() {
  // Port 0 lets the kernel choose; ListenTcp takes the variable by reference and leaves the chosen
  // number in it.
  uint16_t port = 0;
  ::close(korvex::test::support::ListenTcp(INADDR_LOOPBACK, port));
  // The listener is already closed here, because the profiler has to bind the port itself.
  return port;
}

class SelfPProfTest : public korvex::test::support::ConfigFixture {
 protected:
  fs::path Logs() const { return home_.Path() / "logs"; }
  std::vector<fs::path> Profiles() const {
    std::vector<fs::path> out;
    // Iterating a missing directory would throw, and logs need not exist before the first
    // recording.
    if (!fs::exists(Logs())) return out;
    for (const auto& e : fs::directory_iterator(Logs())) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (e.path().filename().string().rfind("cpupprof", 0) == 0) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(SelfPProfTest, DefaultsStartNothing) {
  Load("");
  SelfPProf p;
  p.Run();
  EXPECT_FALSE(p.IsStart());
  EXPECT_TRUE(Profiles().empty());
}

TEST_F(SelfPProfTest, RecordsACompleteProfilePerRecording) {
  Load("pprof_enabled=true\npprof_cpu_enabled=true\npprof_interval=10\n");
  SelfPProf p;
  p.Run();
  ASSERT_TRUE(Eventually([&] { return p.IsStartCpuPProf(); }));
  // Kept as a copy, since CpuPProfFile names another file once the next recording starts.
  const fs::path first = p.CpuPProfFile();
  EXPECT_EQ(first.parent_path(), Logs());
  // Compares lengths only: 8 characters of prefix, 14 digits and 6 of suffix make 28.
  EXPECT_EQ(first.filename().string().size(), std::string("cpupprof20261213231500.pprof").size());

  Reload("pprof_enabled=true\npprof_cpu_enabled=false\npprof_interval=10\n");
  // The file is read after the recording has ended, because the profiler buffers its data while it
  // runs.
  ASSERT_TRUE(Eventually([&] { return !p.IsStartCpuPProf(); }));
  // The profiler's header: five native words 0, 3, 0, the sampling period, 0.
  std::ifstream in(first, std::ios::binary);
  uint64_t head[5] = {};
  // Fails when the file holds fewer than 40 bytes, five words of 8.
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(head), sizeof head));
  EXPECT_EQ(head[0], 0u);
  EXPECT_EQ(head[1], 3u);
  EXPECT_EQ(head[2], 0u);
  EXPECT_GT(head[3], 0u);
  // Exactly 0640 for the file and 0750 for the directory below; an extra bit for others fails too.
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(Logs()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // On again: a new file under a new name (names have one-second steps).
  std::this_thread::sleep_for(1100ms);
  Reload("pprof_enabled=true\npprof_cpu_enabled=true\npprof_interval=10\n");
  ASSERT_TRUE(Eventually([&] { return p.IsStartCpuPProf(); }));
  EXPECT_NE(p.CpuPProfFile(), first.string());

  // Shutdown completes the recording and ends the thread.
  Reload("pprof_enabled=true\npprof_cpu_enabled=true\npprof_interval=10\nshutdown=true\n");
  ASSERT_TRUE(Eventually([&] { return !p.IsStart(); }));
  // Checked without waiting, so the recording must be over before IsStart turns false.
  EXPECT_FALSE(p.IsStartCpuPProf());
  EXPECT_EQ(Profiles().size(), 2u);
}

TEST_F(SelfPProfTest, NeverWritesThroughALinkAtTheFileName) {
  // Set before the profiler starts, so that the file name it will pick is known and the link can
  // be placed there first.
  korvex::test::support::FakeClock clock(1700000000000);  // 2023-11-14 22:13:20 UTC
  Load("pprof_enabled=true\npprof_cpu_enabled=true\npprof_interval=10\n");
  fs::create_directories(Logs());
  const fs::path target = home_.Path() / "precious";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, Logs() / "cpupprof20231114221320.pprof");

  SelfPProf p;
  p.Run();
  ASSERT_TRUE(Eventually([&] { return p.IsStart(); }));
  std::this_thread::sleep_for(50ms);  // several passes, each refused
  EXPECT_FALSE(p.IsStartCpuPProf());
  std::ifstream in(target);
  std::string text;
  in >> text;
  // A truncated target would leave the text empty, so this catches truncation as well as
  // overwriting.
  EXPECT_EQ(text, "keep");
}

TEST_F(SelfPProfTest, ServesTheRoutesOnLoopbackOnly) {
  const int port = FreePort();
  const std::string conf = "pprof_enabled=true\npprof_interval=10\n";
  const std::string on = conf + "pprof_http_enabled=true\n";
  Load((on + "pprof_http_address=127.0.0.1:" + std::to_string(port) + "\n").c_str());
  SelfPProf p;
  p.Run();
  ASSERT_TRUE(Eventually([&] { return p.IsStartHttpPProf(); }));

  httplib::Client client("127.0.0.1", port);
  struct Case {
    std::string path;
    int status;
    std::string contains;
  };
  // An empty text is found in any body, so the 404 rows test the status alone; "heapless" shows
  // that a route does not match by prefix.
  for (const Case& c : std::vector<Case>{{"/debug/pprof/", 200, "heap"},
                                         {"/debug/pprof/cmdline", 200, "kx_agent_pprof_test"},
                                         {"/debug/pprof/symbol", 200, "num_symbols: 1"},
                                         {"/debug/pprof/heap", 200, "<malloc version="},
                                         {"/debug/pprof/goroutine", 200, "threads: "},
                                         {"/debug/pprof/threadcreate", 200, "threads: "},
                                         {"/debug/pprof/trace", 404, ""},
                                         {"/debug/pprof/heapless", 404, ""}}) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body;
  }
  // The test's main thread, by its name as the kernel shortens it: id, name, state, CPU time.
  const std::string threads = client.Get("/debug/pprof/goroutine")->body;
  std::istringstream lines(threads);
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string tid, name, state, cpu;
    // The kernel keeps 15 bytes of a name, which cuts "kx_agent_pprof_test" after its last
    // underscore. New threads inherit their creator's name, so several lines may match, and each
    // is checked.
    if (!(f >> tid >> name >> state >> cpu) || name != "kx_agent_pprof_") continue;
    found = true;
    EXPECT_EQ(tid.find_first_not_of("0123456789"), std::string::npos) << line;
    EXPECT_TRUE(state.size() == 1 && std::isupper(static_cast<unsigned char>(state[0]))) << line;
    EXPECT_TRUE(cpu.starts_with("cpu=") && cpu.ends_with("s")) << line;
  }
  // Without this the loop would pass even if no line matched.
  EXPECT_TRUE(found) << threads;
  // The index lists only routes that answer.
  EXPECT_EQ(client.Get("/debug/pprof/")->body.find("trace"), std::string::npos);
  // A body far beyond a symbol request is refused.
  auto big = client.Post("/debug/pprof/symbol", std::string(1 << 20, '1'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto profile = client.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  // At least the profile's five-word header, 40 bytes, must arrive.
  EXPECT_GE(profile->body.size(), 5 * sizeof(uint64_t));

  // Switched off: the next pass closes the server.
  Reload((conf + "pprof_http_enabled=false\npprof_http_address=127.0.0.1:" + std::to_string(port) +
          "\n")
             .c_str());
  ASSERT_TRUE(Eventually([&] { return !p.IsStartHttpPProf(); }));
  // A result is false only when no response came, so this shows a closed port; a 404 would count
  // as true.
  EXPECT_FALSE(client.Get("/debug/pprof/"));

  // All interfaces are refused without the second switch, allowed with it.
  Reload((on + "pprof_http_address=:" + std::to_string(port) + "\n").c_str());
  // No state change is expected, so there is nothing to poll for; the sleep gives the passes time
  // to open the endpoint wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(p.IsStartHttpPProf());
  EXPECT_FALSE(client.Get("/debug/pprof/"));
  Reload((on + "pprof_http_remote_enabled=true\npprof_http_address=:" + std::to_string(port) + "\n")
             .c_str());
  ASSERT_TRUE(Eventually([&] { return p.IsStartHttpPProf(); }));
  EXPECT_TRUE(client.Get("/debug/pprof/"));
}

TEST_F(SelfPProfTest, AnAddressInUseIsRetriedAtTheNextPass) {
  uint16_t port = 0;
  // Holds the port open so that the profiler's own bind fails.
  const int busy = korvex::test::support::ListenTcp(INADDR_LOOPBACK, port);
  ASSERT_GE(busy, 0);
  Load(("pprof_enabled=true\npprof_http_enabled=true\npprof_interval=10\n"
        "pprof_http_address=127.0.0.1:" +
        std::to_string(port) + "\n")
           .c_str());
  SelfPProf p;
  p.Run();
  ASSERT_TRUE(Eventually([&] { return p.IsStart(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(p.IsStartHttpPProf());
  ::close(busy);
  // No Reload happens in between: once the port is free, a later pass must succeed by itself.
  EXPECT_TRUE(Eventually([&] { return p.IsStartHttpPProf(); }));
}

}  // namespace
}  // namespace korvex::agent::pprof
