/*
 * Checks the boot sequence without starting real services, and the content of the boot
 * information. A Recorder supplies fake services that note their names, so a test runs Boot() and
 * compares the list of calls with the order expected for the mode. The same fakes can throw or
 * trigger a stop in the middle of a start, which shows where the sequence breaks off. The boot
 * information is built from environment variables and globals that the fixture sets, and a
 * loopback server stands in for the cloud metadata service.
 */
#include "agent/boot/boot.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/counter/counter.h"
#include "baselib/lang/value/value.h"
#include "baselib/util/envutil/envutil.h"
#include "test/support/ConfigFixture.h"
#include "test/support/Loopback.h"

namespace korvex::agent::boot {

using korvex::test::support::ConfigFixture;
using korvex::test::support::HttpStub;
namespace {

namespace envutil = korvex::baselib::util::envutil;
using korvex::agent::config::Config;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Services that only record their names, in call order.
struct Recorder {
  std::vector<std::string> calls;
  std::string fail_at;  // this service throws
  std::string stop_at;  // the stop begins while this service starts
  std::function<void()> stop;

  void Call(const std::string& name) {
    // Noted before it throws or stops, so the service where the boot breaks off is itself in the
    // list.
    calls.push_back(name);
    if (name == fail_at) throw std::runtime_error("cannot start " + name);
    // Runs on the booting thread, inside the start. For a service started through Starts::Start
    // the mutex is held at this point, so the callback may call Close(), which takes no lock, but
    // not WaitStarted(), which would block on its own thread.
    if (name == stop_at) stop();
  }

  // The functions capture this Recorder by pointer, so it must outlive the Services and not be
  // moved meanwhile.
  Services Make() {
    Services s;
    s.StartFowarder = [this](int32_t port) { Call("fowarder:" + std::to_string(port)); };
    s.StartOTLPGrpcServer = [this](int32_t port, bool gzip) {
      Call("otlp:" + std::to_string(port) + (gzip ? ":gzip" : ""));
    };
    s.StartProfileSender = [this] { Call("profile"); };
    s.StartNet = [this] { Call("net"); };
    s.StartUdp = [this] { Call("udp"); };
    s.SendAgentInfo = [this] { Call("info"); };
    s.InitControlHandler = [this] { Call("control"); };
    s.StartCounterManager = [this] { Call("counter"); };
    s.StartTagCounterManager = [this] { Call("tag"); };
    s.StartSelfPProf = [this] { Call("pprof"); };
    s.InitNvidiaWatch = [this] { Call("gpu"); };
    s.StartWatchLog = [this] { Call("watch"); };
    s.WatchParent = [this](const std::string& pid) { Call("parent:" + pid); };
    return s;
  }
};

class BootTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // Run() reads both variables from the process environment; a value inherited from outside
    // could add a parent call to the expected lists.
    Unset("PYTHON_PARENT_APP_PID");
    Unset("NODEJS_PARENT_APP_PID");
  }
};

// A stop that comes while the boot waits for the first collector connection (or while the unix
// socket is waited for, or while a service starts) ends the boot: the services after it never
// start, the application socket among them. So does shutdown=true, which ends their threads.
TEST_F(BootTest, EachModeStartsItsServicesInOrder) {
  enum class By { kNone, kStop, kShutdown };
  struct Case {
    const char* name;
    bool fowarder, otel, oss;
    std::vector<std::string> want;
    const char* at = "";  // the service during whose start the stop comes
    By stop = By::kNone;  // what stops it
  };
  // The switches are tried in the order forwarder, OTLP receiver, open-source software, and the
  // first one on decides. The first case has all three on and still starts only the forwarder's
  // two services.
  const Case cases[] = {
      {"forwarder wins over the OTLP receiver", true, true, true, {"fowarder:7000", "pprof"}},
      {"OTLP receiver",
       false,
       true,
       true,
       {"otlp:4317:gzip", "profile", "net", "info", "control", "counter", "tag", "pprof"}},
      {"open-source software", false, false, true, {"net", "info", "control", "tag", "pprof"}},
      {"normal agent",
       false,
       false,
       false,
       {"profile", "net", "udp", "info", "control", "counter", "tag", "pprof", "gpu", "watch"}},
      {"normal agent, stopped while it waits for the collector",
       false,
       false,
       false,
       {"profile", "net"},
       "net",
       By::kStop},
      {"normal agent, shutdown=true while it waits for the collector",
       false,
       false,
       false,
       {"profile", "net"},
       "net",
       By::kShutdown},
      {"normal agent, stopped while it waits for the unix socket",
       false,
       false,
       false,
       {"profile", "net", "udp"},
       "udp",
       By::kStop},
      {"normal agent, stopped while the boot information goes",
       false,
       false,
       false,
       {"profile", "net", "udp", "info"},
       "info",
       By::kStop},
      {"OTLP receiver, stopped while it waits for the collector",
       false,
       true,
       true,
       {"otlp:4317:gzip", "profile", "net"},
       "net",
       By::kStop},
      {"open-source software, stopped while it waits for the collector",
       false,
       false,
       true,
       {"net"},
       "net",
       By::kStop},
      {"forwarder, stopped while it starts",
       true,
       false,
       false,
       {"fowarder:7000"},
       "fowarder:7000",
       By::kStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    conf.AppType = 3;
    conf.ConfFowarder.FowarderEnabled = c.fowarder;
    conf.ConfFowarder.NetIPCPort = 7000;
    conf.ConfOtel.OtelGrpcServerEnabled = c.otel;
    conf.ConfOtel.OtelGrpcServerPort = 4317;
    conf.ConfOtel.OtelGrpcServerGzipEnabled = true;
    conf.ConfOSS.OSSEnabled = c.oss;
    Recorder r;
    // New for each case, because a closed Starts cannot be opened again.
    Starts starts;
    r.stop_at = c.at;
    r.stop = [&] {
      if (c.stop == By::kShutdown) {
        // Open() reads Shutdown from the shared configuration, not from the conf handed to Boot,
        // so setting it in conf would stop nothing.
        Reload("shutdown=true\n");
      } else {
        starts.Close();
      }
    };
    Boot(conf, r.Make(), starts);
    // A stop does not cut off the service it arrives in. With the stop at "info", that call
    // finishes, the next Start() finds Starts closed and returns false, and the list ends with
    // "info" instead of going on to "control".
    EXPECT_THAT(r.calls, ElementsAreArray(c.want));
    // The configuration outlives the case; with shutdown still set, Open() would refuse the
    // services of the cases that follow.
    if (c.stop == By::kShutdown) Reload("");
  }
}

// The stop waits for a service that is starting, and then none starts.
TEST_F(BootTest, TheStopWaitsForTheServiceStartingAndNoneStartsAfter) {
  Starts starts;
  std::promise<void> entered, release;
  bool later = false;
  std::thread boot([&] {
    (void)starts.Start([&] {
      // From here until release is set, the boot thread holds the mutex of Starts, since Start()
      // keeps it while the service runs.
      entered.set_value();
      release.get_future().wait();
    });
    later = starts.Start([] {});
  });
  entered.get_future().wait();
  // Returns at once although a start is under way, because it only sets an atomic flag.
  starts.Close();
  EXPECT_FALSE(starts.Open());
  auto waited = std::async(std::launch::async, [&] { starts.WaitStarted(); });
  // WaitStarted() needs the mutex that the blocked service holds, so it must still be waiting
  // after 50 ms.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Joined before later is read, as the boot thread writes it. Its second Start() runs after
  // Close(), so it returns false without calling the service.
  boot.join();
  EXPECT_FALSE(later);
}

TEST_F(BootTest, ModeSwitchesFollowTheApplicationTypeDefaults) {
  struct Case {
    int type;
    const char* first;
  };
  // Go defaults to the forwarder, OTEL to the OTLP receiver.
  for (const Case& c : {Case{8, "fowarder:6600"}, Case{10, "otlp:6600:gzip"}, Case{3, "profile"}}) {
    SCOPED_TRACE(c.type);
    // The text names no mode and no port, so both the mode and 6600 come from the defaults for the
    // type.
    auto conf = Load("korvex.server.host=127.0.0.1\n", c.type);
    Recorder r;
    Boot(*conf, r.Make());
    ASSERT_FALSE(r.calls.empty());
    // The first call is enough to tell these modes apart: the forwarder and the OTLP receiver
    // start themselves first, the normal agent its profile sender.
    EXPECT_EQ(r.calls.front(), c.first);
  }
}

TEST_F(BootTest, ParentWatcherOnlyForItsTypeSwitchAndVariable) {
  struct Case {
    const char* name;
    int type;
    bool enabled;
    const char* python_pid;  // null: unset
    const char* node_pid;
    std::vector<std::string> watched;
  };
  // Type, switch and variable must all agree. An empty variable counts as unset, and the other
  // language's variable is no substitute: type 3 with an empty python variable and "202" for node
  // watches nothing.
  const Case cases[] = {
      {"python with its variable", 3, true, "101", nullptr, {"parent:101"}},
      {"python, switch off", 3, false, "101", nullptr, {}},
      {"python, variable empty", 3, true, "", "202", {}},
      {"node with its variable", 2, true, "101", "202", {"parent:202"}},
      {"node with only the python variable", 2, true, "101", nullptr, {}},
      {"another type", 4, true, "101", "202", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or cleared on each pass, so that no value is left over from the case
    // before.
    c.python_pid ? SetEnv("PYTHON_PARENT_APP_PID", c.python_pid) : Unset("PYTHON_PARENT_APP_PID");
    c.node_pid ? SetEnv("NODEJS_PARENT_APP_PID", c.node_pid) : Unset("NODEJS_PARENT_APP_PID");
    Config conf;
    conf.AppType = static_cast<baselib::lang::AppType>(c.type);
    conf.ExitWithParentProcessEnabled = c.enabled;
    conf.ConfOSS.OSSEnabled = true;
    Recorder r;
    Boot(conf, r.Make());
    std::vector<std::string> watched;
    for (const auto& call : r.calls) {
      if (call.rfind("parent:", 0) == 0) watched.push_back(call);
    }
    EXPECT_EQ(watched, c.watched);
    // The watcher is started directly, ahead of the choice of mode and not through Starts, so its
    // call must come first in the list.
    if (!watched.empty()) {
      EXPECT_EQ(r.calls.front(), watched.front()) << "watcher before the mode";
    }
  }
}

TEST_F(BootTest, AFailingServiceLeavesTheLaterOnesUnstarted) {
  Config conf;
  Recorder r;
  // The exception leaves the loop over the steps and is caught by the guard in Boot(), so "udp"
  // and the services after it are not reached.
  r.fail_at = "net";
  Boot(conf, r.Make());  // the guard keeps the failure inside
  EXPECT_THAT(r.calls, ElementsAre("profile", "net"));
}

TEST(ParentAliveTest, GoneOnlyWhenTheProcessIsMissing) {
  struct Case {
    std::string pid;
    bool alive;
  };
  // A false answer makes the watcher end this process, so a text that cannot be read counts as
  // alive. "99999999999" does not fit an int32_t and is such a text; "2147483647" is the largest
  // that fits, so it is really looked up and found missing.
  const Case cases[] = {
      {std::to_string(::getpid()), true},
      {"abc", true},  // not a number: logged, and the watcher keeps looking
      {"", true},
      {"99999999999", true},
      {"2147483647", false},  // beyond any pid_max
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(ParentAlive(c.pid), c.alive);
  }
}

// Keeps the order in which the pack lists its keys, so that tests can compare the sequence and not
// just the presence of entries.
std::vector<std::string> KeysOf(const baselib::lang::pack::ParamPack& p) {
  std::vector<std::string> keys;
  auto e = p.Keys();
  while (e.HasMoreElements()) keys.push_back(e.NextString());
  return keys;
}

// The 17 entries that follow the version entries, in the order NewAgentBootInfo puts them. A new
// entry there has to be added here at the same place.
const std::vector<std::string> kCommonKeys = {
    "korvex.home",  "korvex.starttime", "korvex.oname",   "korvex.name",    "korvex.ip",
    "korvex.port",  "korvex.hostname",  "korvex.type",    "korvex.process", "korvex.pid",
    "os.arch",      "os.name",          "os.productname", "os.buildnumber", "os.cpucore",
    "os.cpuvendor", "os.memory"};

class BootInfoTest : public BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    AGENT_VERSION = "0.2.7.20250902";
    BUILDNO = "f68b445";
    // Differs from AGENT_VERSION, so a test can tell from korvex.version which of the two sources
    // was used.
    SetEnv("KORVEX_VERSION", "probe-1.4");
    SetEnv("korvex.hostname", "host-a");
    Unset("korvex.name");
    Unset("CLOUD_PLATFORM");
  }
};

TEST_F(BootInfoTest, VersionEntriesByApplicationTypeThenTheCommonEntries) {
  struct Case {
    int type;
    std::vector<std::pair<std::string, std::string>> versions;
  };
  // Types 7 and 22 get three blank entries and no agent version or build number. Types 4 and 8
  // report the agent's own version as korvex.version, while type 3 takes it from KORVEX_VERSION.
  const Case cases[] = {
      {7, {{"korvex.version", ""}, {"framework.version", ""}, {"runtime.version", ""}}},
      {22, {{"korvex.version", ""}, {"framework.version", ""}, {"runtime.version", ""}}},
      {4,
       {{"korvex.version", "0.2.7.20250902"},
        {"korvex.agent_version", "0.2.7.20250902"},
        {"korvex.agent_buildno", "f68b445"}}},
      {8,
       {{"korvex.version", "0.2.7.20250902"},
        {"korvex.agent_version", "0.2.7.20250902"},
        {"korvex.agent_buildno", "f68b445"}}},
      {3,
       {{"korvex.version", "probe-1.4"},
        {"korvex.agent_version", "0.2.7.20250902"},
        {"korvex.agent_buildno", "f68b445"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Config conf;
    conf.AppType = static_cast<baselib::lang::AppType>(c.type);
    conf.OKIND = 11;
    conf.ONODE = 12;
    auto p = NewAgentBootInfo(conf);
    EXPECT_EQ(p->Id, 2);
    EXPECT_EQ(p->Okind, 11);
    EXPECT_EQ(p->Onode, 12);
    std::vector<std::string> want;
    for (const auto& [k, v] : c.versions) {
      want.push_back(k);
      EXPECT_EQ(p->GetString(k), v) << k;
    }
    want.insert(want.end(), kCommonKeys.begin(), kCommonKeys.end());
    EXPECT_EQ(KeysOf(*p), want);
    for (const auto& k : want) {
      // Numbers go as text too, such as the process id and the memory size.
      EXPECT_EQ(p->Get(k)->GetValueType(), baselib::lang::value::VALUE_TEXT) << k;
    }
    EXPECT_EQ(p->GetString("korvex.home"), home_.Path().string());
    EXPECT_EQ(p->GetString("korvex.starttime"), envutil::Get("korvex.starttime"));
    EXPECT_FALSE(p->GetString("korvex.starttime").empty());
    EXPECT_EQ(p->GetString("korvex.hostname"), "host-a");
    EXPECT_EQ(p->GetString("korvex.name"), "");
    EXPECT_EQ(p->GetString("korvex.pid"), std::to_string(::getpid()));
    EXPECT_EQ(p->GetString("os.arch"), "amd64");
    EXPECT_EQ(p->GetString("os.name"), "linux");
    EXPECT_EQ(p->GetString("os.cpucore"), std::to_string(NumCPU()));
    // An unreadable memory size is sent as "0", so a value above zero shows that it was really
    // found.
    EXPECT_GT(std::stoll(p->GetString("os.memory")), 0);
  }
}

TEST_F(BootInfoTest, CloudCheckAddsItsEntryOnlyForTheRegion) {
  struct Case {
    const char* body;
    bool kic;
  };
  // The stub answers 404 in both cases, so the outcome depends on the body and not on the status.
  for (const Case& c : {Case{"kr-central-1a", true}, Case{"kr-central-2", false}}) {
    SCOPED_TRACE(c.body);
    // The first case leaves "kic" in the environment, which would make the second fail its check
    // of the variable.
    Unset("CLOUD_PLATFORM");
    HttpStub server("404 Not Found", c.body);
    SetEnv("cloud_metadata_address", server.Address());
    std::shared_ptr<baselib::lang::pack::ParamPack> sent;
    SendAgentInfoTo([&](auto p) { sent = std::move(p); });
    ASSERT_NE(sent, nullptr);
    EXPECT_NE(server.LastRequest().find("GET /latest/meta-data/placement/availability-zone "),
              std::string::npos);
    const auto keys = KeysOf(*sent);
    // The cloud entry is put after NewAgentBootInfo has filled the pack, so when present it is the
    // last key.
    EXPECT_EQ(keys.back() == "CLOUD_PLATFORM", c.kic);
    EXPECT_EQ(sent->GetString("CLOUD_PLATFORM"), c.kic ? "kic" : "");
    EXPECT_EQ(envutil::Get("CLOUD_PLATFORM"), c.kic ? "kic" : "");
    // Compares pointers: the counter side keeps the very pack that was sent, not an equal one.
    EXPECT_EQ(korvex::agent::counter::CounterStaticAgentBootInfo.load(), sent) << "kept copy";
  }
}

TEST_F(BootInfoTest, NoMetadataServiceLeavesTheEntryOutWithinASecond) {
  // Nothing listens on this port, so the metadata request cannot be answered.
  SetEnv("cloud_metadata_address",
         "127.0.0.1:" + std::to_string(korvex::test::support::ClosedPort()));
  std::shared_ptr<baselib::lang::pack::ParamPack> sent;
  const auto start = std::chrono::steady_clock::now();
  SendAgentInfoTo([&](auto p) { sent = std::move(p); });
  // In the real boot this step runs inside Starts::Start, and Stop() waits for it, so a slow cloud
  // check would also hold up the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_NE(sent, nullptr);
  // The information is still sent, ending with the last common entry because no cloud entry was
  // added.
  EXPECT_EQ(KeysOf(*sent).back(), "os.memory");
}

}  // namespace
}  // namespace korvex::agent::boot
