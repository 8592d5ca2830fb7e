/*
 * Exercises ControlHandler through hooks that record replies and forwarded calls in place of the
 * network. Many tests go through Ask, which runs Process on the test's own thread and returns the
 * reply or null; the last three start the real thread and feed it through queue_. A test calls
 * Load before its requests, because the handler reads the configuration anew for each one. The
 * recorded lists are filled from either thread, so access to them goes through mu_.
 */
#include "agent/control/ControlHandler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "agent/control/control.h"
#include "agent/counter/counter.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "baselib/lang/value/BlobValue.h"
#include "baselib/lang/value/ListValue.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "test/support/ConfigFixture.h"
#include "test/support/TestLogHome.h"

namespace korvex::agent::control {

using korvex::test::support::ConfigFixture;
namespace {

namespace fs = std::filesystem;
namespace pack = korvex::baselib::lang::pack;
namespace value = korvex::baselib::lang::value;
using PackPtr = std::shared_ptr<pack::ParamPack>;

struct Forwarded {
  int32_t command;
  int64_t request;
  // An owned copy: the span given to the hook refers to an array that is gone once Dispatch
  // returns.
  std::vector<int64_t> args;
  // Lets a test compare the whole list of forwarded calls in one expectation.
  bool operator==(const Forwarded&) const = default;
};

class ControlTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    korvex::test::support::UseProgramLogHome();
    ConfigFixture::SetUp();
    // A value inherited from the environment of the test run must not influence the results.
    Unset("KORVEX_PHP_BIN");
  }
  void TearDown() override {
    // Goes first: destroying the handler joins its thread, which may still be using the queue and
    // the configuration.
    handler_.reset();
    // The boot information is global, so a value left here would show up in the environment
    // listing of a later test.
    agent::counter::CounterStaticAgentBootInfo.store(nullptr);
    ConfigFixture::TearDown();
  }

  // Leaves Stopped unset, as the default hooks do; a test that wants a stop condition adds it to
  // the returned copy.
  ControlHandler::Hooks Hooks() {
    ControlHandler::Hooks h;
    h.Source = [this] { return &queue_; };
    h.Reply = [this](PackPtr p) {
      std::lock_guard lock(mu_);
      // Simulates a failing send. The exception leaves through SendReply, so it checks the guard
      // in Process as well.
      if (fail_replies_ > 0) {
        --fail_replies_;
        throw std::runtime_error("send failed");
      }
      replies_.push_back(std::move(p));
      // Wakes WaitReplies, which needs it when the reply comes from the control thread.
      cv_.notify_all();
    };
    h.Forward = [this](int32_t c, int64_t r, std::span<const int64_t> a) {
      std::lock_guard lock(mu_);
      forwarded_.push_back({c, r, {a.begin(), a.end()}});
    };
    h.Topology = [this] { return topology_; };
    h.PHPInfo = [] {
      // One harmless key and one whose name marks it as a secret, so the masking of interpreter
      // settings can be checked.
      return ControlHandler::TextMap{{"PHP_VERSION", "8.2"}, {"mysql.default_password", "pw"}};
    };
    h.PHPModuleInfo = [] { return ControlHandler::TextMap{{"curl", "cURL support => enabled"}}; };
    // Takes effect only where Stopped is set; the handler otherwise ignores Poll. Kept small so
    // that such a test ends quickly.
    h.Poll = std::chrono::milliseconds(10);
    return h;
  }

  ControlHandler& Handler() {
    // Created on first use and not started, so a test without Start runs everything on its own
    // thread.
    if (!handler_) handler_ = std::make_unique<ControlHandler>(Hooks());
    return *handler_;
  }

  static PackPtr Request(int32_t id, int64_t request = 77) {
    auto p = std::make_shared<pack::ParamPack>();
    p->Id = id;
    p->Request = request;
    // An extra argument that must come back untouched, proof that the reply is the request's own
    // pack.
    p->PutString("q", "kept");
    return p;
  }

  // Runs one request on the calling thread; its reply, or null.
  PackPtr Ask(const PackPtr& p) {
    // Process calls the Reply hook before it returns, so comparing counts is enough. Null covers a
    // forwarded request, one left unanswered and one that failed.
    size_t before = Replies().size();
    Handler().Process(p);
    auto all = Replies();
    return all.size() > before ? all.back() : nullptr;
  }

  std::vector<PackPtr> Replies() {
    // Hands out a copy taken under the lock, so the caller can walk through it while the thread
    // adds more.
    std::lock_guard lock(mu_);
    return replies_;
  }
  bool WaitReplies(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate also covers replies that arrived before the call; false means five seconds
    // passed without reaching n.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return replies_.size() >= n; });
  }
  std::vector<Forwarded> Forwards() {
    std::lock_guard lock(mu_);
    return forwarded_;
  }

  // Keeps the pack's own order, so the tests check the position of result keys as well as their
  // presence.
  static std::vector<std::string> KeysOf(const pack::ParamPack& p) {
    std::vector<std::string> out;
    for (auto it = p.Keys(); it.HasMoreElements();) out.push_back(it.NextString());
    return out;
  }

  void FailNextReplies(int n) {
    // Locked because the hook counts the number down, possibly on the control thread.
    std::lock_guard lock(mu_);
    fail_replies_ = n;
  }

  std::string ReadHome(const std::string& name) { return home_.Read(name); }
  bool InHome(const std::string& name) { return fs::exists(home_.Path() / name); }

  // Declared before handler_, so the handler and its thread are destroyed while the queue still
  // exists.
  net::RecvQueue queue_{100};
  std::optional<std::vector<uint8_t>> topology_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PackPtr> replies_;
  std::vector<Forwarded> forwarded_;
  std::unique_ptr<ControlHandler> handler_;
  int fail_replies_ = 0;  // guarded by mu_
};

// Runs through the commands that are answered and checks the exact key list of each reply: the
// request's keys in their order, then the result keys. Ids without a case of their own come back
// with nothing added.
TEST_F(ControlTest, EachCommandRepliesWithItsKeys) {
  // Has to exist before the requests, since the log list and the log read look at the files on
  // disk.
  home_.Write("logs/korvex-boot-20250101.log", "line\n");
  topology_ = std::vector<uint8_t>{0, 80, 0};
  struct Case {
    const char* name;
    int32_t id;
    // The application type given to Load: 4 takes the PHP branch, 8 the Go branch, 3 neither.
    int type;
    std::function<void(pack::ParamPack&)> args;
    std::vector<std::string> keys;  // after "q"
  };
  const Case cases[] = {
      {"configure get text",
       CONFIGURE_GET,
       3,
       [](auto& p) { p.PutString("config_type", "text"); },
       {"config_type", "contents"}},
      {"configure get keys", CONFIGURE_GET, 3, {}, {"app_name", "_log_interval"}},
      {"get env", GET_ENV, 3, {}, {"env"}},
      {"set config without a map", SET_CONFIG, 3, {}, {}},
      {"log list", AGENT_LOG_LIST, 3, {}, {"files"}},
      {"log read",
       AGENT_LOG_READ,
       3,
       [](auto& p) {
         p.PutString("file", "korvex-boot-20250101.log");
         p.PutLong("pos", -1);
         p.PutLong("length", 100);
       },
       {"file", "pos", "length", "before", "next", "text"}},
      {"active transactions", GET_ACTIVE_TRANSACTION_LIST, 3, {}, {"active"}},
      {"topology", GET_TOPOLOGY, 3, {}, {"node"}},
      {"agent statistics", AGENT_STAT, 3, {}, {"stat"}},
      {"PHP modules", MODULE_DEPENDENCY, 4, {}, {"module"}},
      {"Go modules", MODULE_DEPENDENCY, 8, {}, {}},
      {"configure update", CONFIGURE_UPDATE, 3, {}, {}},
      {"active stack", GET_ACTIVE_STACK, 3, {}, {}},
      {"thread control", THREAD_CONTROL, 3, {}, {}},
      {"active statistics", GET_ACTIVE_STATS, 3, {}, {}},
      {"unknown", 9999, 3, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded anew for each case because the application type differs between them.
    Load("app_name=shop\n_log_interval=5\n", c.type);
    auto req = Request(c.id);
    if (c.args) c.args(*req);
    auto reply = Ask(req);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Id, c.id);
    // The number moved from Request to Response: 77 went in as Request, so 0 and 77 are expected.
    EXPECT_EQ(reply->Request, 0);
    EXPECT_EQ(reply->Response, 77);
    std::vector<std::string> want{"q"};
    want.insert(want.end(), c.keys.begin(), c.keys.end());
    EXPECT_EQ(KeysOf(*reply), want);
    EXPECT_EQ(reply->GetString("q"), "kept");
  }
  // None of these commands may also be handed to the applications, not even the module request,
  // which is forwarded for other types.
  EXPECT_TRUE(Forwards().empty());
}

// Only a non-zero Request is moved: with Request 0 the Response of 5 set beforehand must survive.
TEST_F(ControlTest, RequestZeroKeepsResponse) {
  Load("");
  auto req = Request(9999, 0);
  req->Response = 5;
  auto reply = Ask(req);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Request, 0);
  EXPECT_EQ(reply->Response, 5);
}

TEST_F(ControlTest, TopologyWithoutANodeRepliesWithoutIt) {
  Load("");
  // topology_ is still none here; the missing node must leave out the key but not the reply.
  auto reply = Ask(Request(GET_TOPOLOGY));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(KeysOf(*reply), std::vector<std::string>{"q"});
  topology_ = std::vector<uint8_t>{0, 80, 0, 0, 0};
  reply = Ask(Request(GET_TOPOLOGY));
  auto* blob = dynamic_cast<value::BlobValue*>(reply->Get("node").get());
  ASSERT_NE(blob, nullptr);
  // The bytes must arrive as a blob, unchanged and including the zeros.
  EXPECT_EQ(blob->Val, *topology_);
}

TEST_F(ControlTest, ForwardedCommandsGetNoReply) {
  Load("", 1);
  auto detail = Request(GET_ACTIVE_TRANSACTION_DETAIL, 41);
  detail->PutLong("thread_id", 123);
  detail->PutLong("profile", 1);
  EXPECT_EQ(Ask(detail), nullptr);
  EXPECT_EQ(Ask(Request(GET_ACTIVE_TRANSACTION_DETAIL, 42)), nullptr);  // absent values are 0
  EXPECT_EQ(Ask(Request(MODULE_DEPENDENCY, 43)), nullptr);              // not PHP, not Go
  // The command ids are written as numbers, so a change of the constants that applications depend
  // on would fail here. The arguments are expected as thread_id, then profile.
  EXPECT_EQ(Forwards(),
            (std::vector<Forwarded>{{26, 41, {123, 1}}, {26, 42, {0, 0}}, {101, 43, {}}}));
}

TEST_F(ControlTest, ActiveTransactionsAnswerWithTheRunningOnes) {
  Load("", 1);
  namespace trace = korvex::agent::trace;
  namespace udp = korvex::baselib::lang::pack::udp;
  // The trace manager is global; transactions left by another test would change the list.
  trace::GetTraceContextManager().Clear();
  for (const auto& [txid, uri] : {std::pair<int64_t, const char*>{5, "/five"}, {3, "/three"}}) {
    udp::UdpTxStartPack p;
    p.Txid = txid;
    p.Time = korvex::baselib::util::dateutil::SystemNow();
    p.Host = "h";
    p.Uri = uri;
    p.HttpMethod = "GET";
    p.Process();
    trace::TxPut(p);
  }
  auto reply = Ask(Request(GET_ACTIVE_TRANSACTION_LIST));
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and would skip
  // it.
  trace::GetTraceContextManager().Clear();
  ASSERT_NE(reply, nullptr);
  auto active = std::dynamic_pointer_cast<value::MapValue>(reply->Get("active"));
  ASSERT_NE(active, nullptr);
  auto names = std::dynamic_pointer_cast<value::ListValue>(active->Get("tx_name"));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(names->Size(), 2);
  EXPECT_EQ(names->GetString(0), "/five");
  EXPECT_EQ(names->GetString(1), "/three");
}

TEST_F(ControlTest, ConfigureGetTextReadsTheFileUpToItsLimitWithSecretsMasked) {
  struct Case {
    const char* name;
    std::string conf;
    std::optional<std::string> contents;  // none: the null value
  };
  // The limit counts bytes from the start of the file: with 9, "oss_config_file_read_max=9"
  // shrinks to "oss_confi". Zero and negative limits give an empty text, not null.
  const Case cases[] = {
      {"whole", "app_name=shop\naccesskey=AK-9\n", "app_name=shop\naccesskey=********\n"},
      {"cut at the limit", "oss_config_file_read_max=9\napp_name=shop\n", "oss_confi"},
      {"limit 0", "oss_config_file_read_max=0\n", ""},
      {"limit negative", "oss_config_file_read_max=-5\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.conf.c_str());
    auto req = Request(CONFIGURE_GET);
    req->PutString("config_type", "text");
    auto reply = Ask(req);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->GetString("contents"), *c.contents);
  }
  // Removed after Load, so the configuration in memory is still valid and just the read fails.
  // That must give the null value, unlike the empty text of limit 0.
  fs::remove(home_.Path() / "korvex.conf");
  auto req = Request(CONFIGURE_GET);
  req->PutString("config_type", "text");
  auto reply = Ask(req);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(KeysOf(*reply), (std::vector<std::string>{"q", "config_type", "contents"}));
  EXPECT_EQ(reply->Get("contents")->GetValueType(), value::VALUE_NULL);
}

TEST_F(ControlTest, ConfigureGetListsKeysWithoutObjectIdsOrSecrets) {
  // Each pair of backslashes in these literals is one in the file, so the path line reads C:\\dir
  // there, loads as C:\dir and is sent doubled again. The two OID keys and "-dash" must be
  // missing, and "leak" must be masked because it refers to the access key.
  Load(
      "# a comment\n"
      "OID=12345\n"
      "korvex.OID=1\n"
      "-dash=1\n"
      "accesskey=AK\\\\9\n"
      "path=C:\\\\dir\n"
      "leak=x${accesskey}\n"
      "ref=${path}/sub\n");
  auto reply = Ask(Request(CONFIGURE_GET));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(KeysOf(*reply), (std::vector<std::string>{"q", "accesskey", "path", "leak", "ref"}));
  EXPECT_EQ(reply->GetString("accesskey"), SECRET_MASK);
  EXPECT_EQ(reply->GetString("path"), "C:\\\\dir");  // the value C:\\dir, backslash doubled
  EXPECT_EQ(reply->GetString("leak"), SECRET_MASK);
  EXPECT_EQ(reply->GetString("ref"), "C:\\\\dir/sub");

  // A file that is not there answers no keys.
  fs::remove(home_.Path() / "korvex.conf");
  // The reply is still sent, holding nothing but the request's own key.
  reply = Ask(Request(CONFIGURE_GET));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(KeysOf(*reply), std::vector<std::string>{"q"});
}

TEST_F(ControlTest, GetEnvMasksSecretVariables) {
  // The value holds an "=" itself, which shows that the split happens at the first one.
  SetEnv("KX_CTRL_A", "b=c");
  SetEnv("KX_CTRL_API_TOKEN", "t0k3n");
  // A secret by its name but with no value: it must stay empty and not appear as masked.
  SetEnv("KX_CTRL_EMPTY_PASSWORD", "");
  auto boot = std::make_shared<pack::ParamPack>();
  boot->PutString("korvex.agent_version", "1.2.3");
  boot->PutString("korvex.agent_buildno", "45");
  agent::counter::CounterStaticAgentBootInfo.store(boot);
  struct Case {
    int type;
    std::map<std::string, std::string> want;
    std::vector<std::string> absent;
  };
  // Type 4 adds the interpreter's settings and type 7 the two empty .NET keys; the absent lists
  // make sure that neither set leaks into other types.
  const Case cases[] = {
      {3,
       {{"KX_CTRL_A", "b=c"},
        {"KX_CTRL_API_TOKEN", "********"},
        {"KX_CTRL_EMPTY_PASSWORD", ""},
        {"korvex.agent_version", "1.2.3"},
        {"korvex.agent_buildno", "45"}},
       {"PHP_VERSION", "framework.version"}},
      {4, {{"PHP_VERSION", "8.2"}, {"mysql.default_password", "********"}}, {"iis.version"}},
      {7, {{"framework.version", ""}, {"iis.version", ""}}, {"PHP_VERSION"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Load("", c.type);
    auto reply = Ask(Request(GET_ENV));
    ASSERT_NE(reply, nullptr);
    auto env = reply->GetMap("env");
    ASSERT_NE(env, nullptr);
    for (const auto& [k, v] : c.want) {
      EXPECT_TRUE(env->ContainsKey(k)) << k;
      EXPECT_EQ(env->GetString(k), v) << k;
    }
    for (const auto& k : c.absent) EXPECT_FALSE(env->ContainsKey(k)) << k;
    // Shows that the variables of the running process are listed, here the home directory of the
    // fixture.
    EXPECT_EQ(env->GetString("KORVEX_HOME"), home_.Path().string());
  }
}

// The main switch and the switch for each kind must both be on. The two settings turn off one
// level while the other is on, so either alone has to block reading and writing.
TEST_F(ControlTest, OpenSourceFilesAnswerNothingWhileSwitchedOff) {
  home_.Write("oss/fluent.conf", "old");
  // Both kinds point to the same file, so one look at it afterwards covers the log and the sbom
  // request.
  const std::string oss =
      "oss_log_config_path=" + (home_.Path() / "oss").string() +
      "\noss_log_config=fluent.conf\noss_sbom_config_path=" + (home_.Path() / "oss").string() +
      "\noss_sbom_config=fluent.conf\n";
  for (const std::string& switches :
       {std::string("oss_enabled=false\noss_log_enabled=true\noss_sbom_enabled=true\n"),
        std::string("oss_enabled=true\noss_log_enabled=false\noss_sbom_enabled=false\n")}) {
    SCOPED_TRACE(switches);
    Load((switches + oss).c_str());
    for (int32_t id : {CONFIGURE_GET, SET_CONFIG}) {
      for (const char* t : {"log", "sbom"}) {
        auto req = Request(id);
        req->PutString("config_type", t);
        req->PutString("contents", "new");
        EXPECT_EQ(Ask(req), nullptr) << id << " " << t;
      }
    }
    EXPECT_EQ(ReadHome("oss/fluent.conf"), "old");
    // A backup would show that a replacement took place even if the contents happened to match.
    EXPECT_FALSE(InHome("oss/fluent.conf.old"));
  }
}

TEST_F(ControlTest, SetConfigLogReplacesTheFileAndRunsTheLocalRestartCommandWithoutAShell) {
  home_.Write("oss/fluent.conf", "old");
  const std::string dir = home_.Path().string();
  Load(("oss_enabled=true\noss_log_enabled=true\noss_log_config_path=" + dir +
        "/oss\noss_log_config=fluent.conf\noss_log_command_restart=touch " + dir + "/a;touch " +
        dir + "/b\n")
           .c_str());
  // Reads before writing, so the test also covers the path that returns the file unmasked.
  auto get = Request(CONFIGURE_GET);
  get->PutString("config_type", "log");
  auto reply = Ask(get);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->GetString("contents"), "old");

  auto set = Request(SET_CONFIG);
  set->PutString("config_type", "log");
  set->PutString("contents", "[INPUT]\n");
  reply = Ask(set);
  ASSERT_NE(reply, nullptr);
  // The exact list also shows that no refusal was added to the reply.
  EXPECT_EQ(KeysOf(*reply), (std::vector<std::string>{"q", "config_type", "contents"}));
  EXPECT_EQ(ReadHome("oss/fluent.conf"), "[INPUT]\n");
  // The replaced contents must be kept beside the file under the ".old" name.
  EXPECT_EQ(ReadHome("oss/fluent.conf.old"), "old");
  // touch got "<dir>/a;touch" and "<dir>/b" as arguments: no shell split the line at ";".
  EXPECT_TRUE(InHome("a;touch"));
  EXPECT_TRUE(InHome("b"));
  EXPECT_FALSE(InHome("a"));
}

TEST_F(ControlTest, SetConfigTextReplacesTheFileKeepingLocalOnlyKeys) {
  Load("accesskey=AK-LOCAL\napp_name=old\n");
  auto set = Request(SET_CONFIG);
  set->PutString("config_type", "text");
  // The mask stands where the access key was, as a reader of the masked text would send it back.
  // It must be taken as "unchanged", not as the new key.
  set->PutString("contents", "accesskey=********\napp_name=new\n");
  auto reply = Ask(set);
  ASSERT_NE(reply, nullptr);
  EXPECT_FALSE(KeysOf(*reply).back() == REFUSED_KEY);
  // The order shows how the result is put together: the sent text without the masked line, then
  // the local key from the old file.
  EXPECT_EQ(ReadHome("korvex.conf"), "app_name=new\naccesskey=AK-LOCAL\n");
  EXPECT_EQ(ReadHome("korvex.conf.old"), "accesskey=AK-LOCAL\napp_name=old\n");

  // Without contents the file keeps only the local-only keys.
  auto empty = Request(SET_CONFIG);
  empty->PutString("config_type", "text");
  ASSERT_NE(Ask(empty), nullptr);
  EXPECT_EQ(ReadHome("korvex.conf"), "accesskey=AK-LOCAL\n");
  // The backup holds the result of the first replacement, so it always reflects the file just
  // before the last write.
  EXPECT_EQ(ReadHome("korvex.conf.old"), "app_name=new\naccesskey=AK-LOCAL\n");
}

TEST_F(ControlTest, SetConfigRefusesLocalOnlyKeysAndSaysSo) {
  const std::string conf = "accesskey=AK-LOCAL\napp_name=old\n";
  struct Case {
    const char* name;
    std::function<void(pack::ParamPack&)> args;
    // Null where the cause is worded by the parser; the test then checks the fixed beginning of
    // the message only.
    const char* error;
  };
  auto map = [](std::vector<std::pair<std::string, std::string>> kv) {
    // Captures the pairs by value, because the returned function runs long after the parameter is
    // gone.
    return [kv](pack::ParamPack& p) {
      auto m = value::NewMapValue();
      for (const auto& [k, v] : kv) m->PutString(k, v);
      p.Put("config", m);
    };
  };
  // The key is 99 letters plus a two-byte character, 101 bytes. Cutting at 100 would split that
  // character, so 99 bytes remain and the dots follow because 101 exceeds 100. The string is named
  // because the table below keeps a pointer into it.
  const std::string longKeyError =
      "refused: set these keys in the local configuration file: " + std::string(99, 'k') + "...";
  // Several cases pair a harmless app_name with a forbidden key; since the file must stay as it
  // was, they prove that the harmless half is not written either. The access key reference shows
  // that an allowed key is refused for its value.
  const Case cases[] = {
      {"text with another access key",
       [](auto& p) {
         p.PutString("config_type", "text");
         p.PutString("contents", "accesskey=AK-EVIL\napp_name=new\n");
       },
       "refused: set these keys in the local configuration file: accesskey"},
      {"text that does not load",
       [](auto& p) {
         p.PutString("config_type", "text");
         p.PutString("contents", "a=\\u12");
       },
       nullptr},
      {"map with a command", map({{"app_name", "new"}, {"oss_log_command_restart", "sh x"}}),
       "refused: set these keys in the local configuration file: oss_log_command_restart"},
      {"map with the prefixed access key", map({{"korvex.accesskey", "K"}}),
       "refused: set these keys in the local configuration file: korvex.accesskey"},
      {"map opening the profiler to every host",
       map({{"pprof_http_remote_enabled", "true"}, {"pprof_http_address", "0.0.0.0:6060"}}),
       "refused: set these keys in the local configuration file: pprof_http_address,"
       "pprof_http_remote_enabled"},
      {"map handing the applications' socket and shared memory to another group",
       map({{"shm_group", "nogroup"}}),
       "refused: set these keys in the local configuration file: shm_group"},
      {"text naming another group",
       [](auto& p) {
         p.PutString("config_type", "text");
         p.PutString("contents", "shm_group=nogroup\n");
       },
       "refused: set these keys in the local configuration file: shm_group"},
      {"map revealing a secret", map({{"app_name", "${accesskey}"}}),
       "refused: set these keys in the local configuration file: app_name"},
      // A long key is named by its first 100 bytes at most, never half a character.
      {"long key", map({{std::string(99, 'k') + "\xC3\xA9", "${accesskey}"}}),
       longKeyError.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the starting file again, so a case that wrongly changed it does not disturb the next
    // one.
    Load(conf.c_str());
    auto req = Request(SET_CONFIG);
    c.args(*req);
    auto reply = Ask(req);
    ASSERT_NE(reply, nullptr);
    const std::string error = reply->GetString(std::string(REFUSED_KEY));
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_TRUE(error.starts_with("refused: the contents do not load")) << error;
    }
    EXPECT_EQ(ReadHome("korvex.conf"), conf);
    // No backup may exist either, since the refusal has to come before the replacement begins.
    EXPECT_FALSE(InHome("korvex.conf.old"));
  }
}

TEST_F(ControlTest, SetConfigMapWritesTheKeys) {
  Load("app_name=old\n# kept\ndb.password=pw\n");
  auto req = Request(SET_CONFIG);
  auto m = value::NewMapValue();
  m->PutString("app_name", "new");
  m->PutString("db.password", std::string(SECRET_MASK));  // as the listing showed it: kept
  m->PutLong("_log_interval", 5);  // not a text: written as the empty text, so left out
  req->Put("config", m);
  auto reply = Ask(req);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(KeysOf(*reply), (std::vector<std::string>{"q", "config"}));
  // The comment line survives, as single keys are edited in place and the file is not rebuilt from
  // the loaded properties.
  EXPECT_EQ(ReadHome("korvex.conf"), "app_name=new\n# kept\ndb.password=pw\n");

  // A config that is not a map fails the command: no reply.
  auto bad = Request(SET_CONFIG);
  bad->PutString("config", "app_name=x");
  // The wrong kind of value makes the command throw inside Process, which logs it and sends
  // nothing; a missing config, by contrast, is answered.
  EXPECT_EQ(Ask(bad), nullptr);
}

TEST_F(ControlTest, LogReadAnswersOnlyForListedFilesAtMost8000Bytes) {
  Load("");
  std::string big;
  // A running alphabet makes the text depend on the position, so a block read from a wrong offset
  // is very likely to differ.
  for (int i = 0; i < 10000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  home_.Write("logs/korvex-boot-20250101.log", big);
  // In the log directory but without a date in its name, so the list must not show it and a read
  // must not return it.
  home_.Write("logs/korvex-boot.log", "undated");
  // Outside the log directory; two cases below try to reach it through "../".
  home_.Write("secret.txt", "top secret");

  auto list = Ask(Request(AGENT_LOG_LIST));
  ASSERT_NE(list, nullptr);
  auto files = list->GetMap("files");
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->GetLong("korvex-boot-20250101.log"), 10000);
  EXPECT_FALSE(files->ContainsKey("korvex-boot.log"));

  struct Case {
    const char* file;
    int64_t pos;
    int64_t length;
    std::optional<std::string> text;
    int64_t before = 0;
    int64_t next = 0;
  };
  // Position -1 reads from the end: 100000 is capped at 8000, so the text starts at 10000 - 8000 =
  // 2000. Otherwise the position marks the end of the block: 3000 with length 1000 gives bytes
  // 2000 to 2999, before 2000 and next 4000. A position past the end and names not in the list
  // give no text.
  const Case cases[] = {
      {"korvex-boot-20250101.log", -1, 100000, big.substr(2000), 2000, -1},
      {"korvex-boot-20250101.log", 3000, 1000, big.substr(2000, 1000), 2000, 4000},
      {"korvex-boot-20250101.log", 20000, 100, std::nullopt},
      {"korvex-boot.log", -1, 100, std::nullopt},
      {"korvex-boot-../secret.txt", -1, 100, std::nullopt},
      {"korvex-boot-20250101.log/../../secret.txt", -1, 100, std::nullopt},
      {"", -1, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto req = Request(AGENT_LOG_READ);
    req->PutString("file", c.file);
    req->PutLong("pos", c.pos);
    req->PutLong("length", c.length);
    auto reply = Ask(req);
    ASSERT_NE(reply, nullptr);
    if (!c.text) {
      // The reply is sent even so, with nothing beyond the request's own keys.
      EXPECT_EQ(KeysOf(*reply), (std::vector<std::string>{"q", "file", "pos", "length"}));
      continue;
    }
    EXPECT_EQ(reply->GetString("text"), *c.text);
    EXPECT_EQ(reply->GetLong("before"), c.before);
    EXPECT_EQ(reply->GetLong("next"), c.next);
  }
}

TEST_F(ControlTest, ThreadServesParameterPacksInOrderAndGoesOnAfterAFailure) {
  Load("");
  // Set before the thread starts, so the failure is sure to hit the first request.
  FailNextReplies(1);
  Handler().Start();
  (void)queue_.Put(Request(9999, 1));                    // its reply fails: logged, no reply
  (void)queue_.Put(std::make_shared<pack::TextPack>());  // not a command: dropped
  (void)queue_.Put(Request(9999, 2));
  (void)queue_.Put(Request(9999, 3));
  // Two replies are expected from four packs: the first fails in the hook and the text pack is no
  // command.
  ASSERT_TRUE(WaitReplies(2));
  auto replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]->Response, 2);
  EXPECT_EQ(replies[1]->Response, 3);
  // An empty queue shows that the failed request and the foreign pack were consumed and not put
  // back.
  EXPECT_EQ(queue_.Size(), 0);
}

TEST_F(ControlTest, ShutdownEndsTheThreadAndLeavesLaterRequestsQueued) {
  Load("");
  Handler().Start();
  Handler().Run();  // shutdown not set: the thread goes on
  (void)queue_.Put(Request(9999, 1));
  // Proves that the thread is alive after a Run without shutdown, which the rest of the test
  // builds on.
  ASSERT_TRUE(WaitReplies(1));
  Load("shutdown=true\n");
  Handler().Run();
  // Returns only once the thread has ended, so the next pack cannot be picked up by chance and the
  // size check is exact.
  Handler().Join();
  (void)queue_.Put(Request(9999, 2));
  EXPECT_EQ(queue_.Size(), 1);
  EXPECT_EQ(Replies().size(), 1u);
}

TEST_F(ControlTest, InjectedStopConditionEndsTheThread) {
  Load("");
  // Declared before the handler, so it still exists while the handler's destructor joins the
  // thread that reads it.
  std::atomic<bool> stop{false};
  auto hooks = Hooks();
  hooks.Stopped = [&] { return stop.load(); };
  // A handler of its own with the changed hooks. Handler() is not called in this test, so no
  // second thread takes from queue_.
  ControlHandler handler(hooks);
  handler.Start();
  (void)queue_.Put(Request(9999, 1));
  ASSERT_TRUE(WaitReplies(1));
  // Nothing notifies the queue here. The thread notices the change because GetWait returns after
  // the 10 ms of Poll and the loop then asks Stopped.
  stop = true;
  // Joined on another thread so that the wait for the end can be limited to five seconds and
  // checked.
  auto joined = std::async(std::launch::async, [&] { handler.Join(); });
  EXPECT_EQ(joined.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace korvex::agent::control
