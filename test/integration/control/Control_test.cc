// The collector's commands against the agent's control handler, over a real session on loopback.

#include "agent/control/control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/value/BoolValue.h"
#include "baselib/lang/value/ListValue.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "net/TcpSession.h"
#include "test/integration/session/SessionFixture.h"
#include "test/support/StandInCollector.h"
#include "test/support/TestLogHome.h"

namespace korvex::test::integration {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace value = korvex::baselib::lang::value;
namespace control = korvex::agent::control;
using support::ReceivedFrame;
using support::StandInCollector;
using support::StandInOptions;

// Upper bound for the session to open, for a reply to a command and for the reload of a changed
// configuration.
constexpr auto kWait = std::chrono::seconds(10);

// Shared base of the tests below. Start has to succeed before Command or SetConfig is used,
// because collector_ is null until then. Every command goes out through the collector and its
// reply is picked from the frames the collector has received, so a test sees only what really
// crossed the session. home_ comes from SessionFixture and gives access to the agent's files.
class ControlTest : public SessionFixture {
 protected:
  void SetUp() override {
    korvex::test::support::UseProgramLogHome();
    SessionFixture::SetUp();
  }
  void TearDown() override {
    // The handler is reset first and the collector destroyed after the base fixture's teardown, so
    // the collector still exists while the agent's side is being taken down.
    control::ResetForTest();
    SessionFixture::TearDown();
    collector_.reset();
    // Puts the server time back to the system clock, so that a time set during one test does not
    // carry over into the next one in the same process.
    baselib::util::dateutil::SetServerTime(baselib::util::dateutil::SystemNow(), 1.0);
  }

  // A collector, an agent connected to it and the control handler started.
  bool Start(const std::string& extra = "", int receive_buffer = 0) {
    StandInOptions o;
    o.pcode = 4711;
    o.master_key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                    0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    // The same level is passed to Configure below, so both ends agree on it.
    o.cypher_level = 128;
    // Only the stalled collector test passes a size, 64 << 10 = 65536 bytes; the other tests leave
    // it at 0.
    o.receive_buffer = receive_buffer;
    collector_ = std::make_unique<StandInCollector>(o);
    // The collector is started before Configure, which needs the address and port it listens on.
    if (!collector_->Start()) return false;
    // extra is appended as it stands after the encrypt_level line, so a caller ends each of its
    // settings with a newline.
    Configure(collector_->AccessKey(), collector_->Address(), collector_->Port(), 128,
              "encrypt_level=2\n" + extra);
    auto started = std::async(std::launch::async, [] { net::StartNet(); });
    if (started.wait_for(kWait) != std::future_status::ready) return false;
    // StartNet returning in time is not taken as proof of a connection; the session itself has to
    // be open before the handler is started.
    if (!net::GetTcpSession().isOpen()) return false;
    control::InitControlHandler();
    return true;
  }

  // Sends the command and waits for the reply that answers it.
  std::shared_ptr<pack::ParamPack> Command(pack::ParamPack& p, uint8_t* flag = nullptr) {
    // The id ties the reply to this command. An id of 0 is treated as a failure to send, and the
    // caller gets null without waiting.
    const int64_t id = collector_->SendCommand(p, 2);
    if (id == 0) return nullptr;
    std::shared_ptr<pack::ParamPack> reply;
    // The result of the wait is not needed: on a time-out reply is still null, which is what
    // callers test for.
    collector_->WaitFor(
        [&](const std::vector<ReceivedFrame>& frames) {
          for (const auto& f : frames) {
            auto pp = std::dynamic_pointer_cast<pack::ParamPack>(f.pack);
            // Other packs from the agent may arrive in between, so the match is on Response and
            // not on arrival order. A frame holding another kind of pack gives null from the cast
            // and is passed over.
            if (pp != nullptr && pp->Response == id) {
              reply = pp;
              if (flag != nullptr) *flag = f.flag;
              return true;
            }
          }
          return false;
        },
        kWait);
    return reply;
  }

  // SET_CONFIG of the values as a configuration map; the reply, or null.
  std::shared_ptr<pack::ParamPack> SetConfig(
      const std::vector<std::pair<std::string, std::string>>& values) {
    // No config_type is set here: the map under "config" changes single keys, while tests that
    // replace the whole file build their own pack with config_type "text" and "contents".
    pack::ParamPack p;
    p.Id = control::SET_CONFIG;
    auto config = value::NewMapValue();
    for (const auto& [k, v] : values) config->PutString(k, v);
    p.Put("config", config);
    return Command(p);
  }

  // Keeps the order in which the pack lists its keys. Tests compare the result with a whole
  // vector, so an extra, missing or reordered key fails them.
  static std::vector<std::string> KeysOf(const pack::ParamPack& p) {
    std::vector<std::string> out;
    for (auto it = p.Keys(); it.HasMoreElements();) out.push_back(it.NextString());
    return out;
  }

  std::unique_ptr<StandInCollector> collector_;
};

// Runs each command with an additional entry "q" and expects it back first, followed by the
// command's own arguments and then its results. The unknown command gets its entries back with
// nothing added.
TEST_F(ControlTest, CommandsComeBackWithRequestMovedToResponse) {
  // The first line has 11 bytes and the second 12 with their newlines, 23 in all; the log cases
  // below rely on these sizes.
  home_.Write("logs/korvex-boot-20250101.log", "first line\nsecond line\n");
  // Set before the agent starts. The environment answer must list the name with its value masked.
  SetEnv("KX_IT_DB_PASSWORD", "hunter2");
  ASSERT_TRUE(Start("app_name=shop\n"));
  const std::string accessKey = collector_->AccessKey();

  // args and check may be empty functions and are tested before they are called. keys leaves out
  // "q", which the loop puts in front.
  struct Case {
    const char* name;
    int32_t id;
    std::function<void(pack::ParamPack&)> args;
    std::vector<std::string> keys;
    std::function<void(const pack::ParamPack&)> check;
  };
  const Case cases[] = {
      {"configuration keys",
       control::CONFIGURE_GET,
       {},
       {"accesskey", "korvex.server.host", "korvex.server.port", "cypher_level", "korvex.oname",
        "tcp_connection_timeout", "tcp_so_timeout", "encrypt_level", "app_name"},
       [](const pack::ParamPack& r) {
         // The key stays in the list; only its value is replaced by the mask.
         EXPECT_EQ(r.GetString("accesskey"), control::SECRET_MASK);
         EXPECT_EQ(r.GetString("app_name"), "shop");
       }},
      {"environment",
       control::GET_ENV,
       {},
       {"env"},
       [](const pack::ParamPack& r) {
         auto env = r.GetMap("env");
         ASSERT_NE(env, nullptr);
         EXPECT_EQ(env->GetString("KX_IT_DB_PASSWORD"), control::SECRET_MASK);
         EXPECT_EQ(env->GetString("KORVEX_APP_TYPE"), "3");
       }},
      {"log list",
       control::AGENT_LOG_LIST,
       {},
       {"files"},
       [](const pack::ParamPack& r) {
         auto files = r.GetMap("files");
         ASSERT_NE(files, nullptr);
         EXPECT_EQ(files->GetLong("korvex-boot-20250101.log"), 23);
       }},
      {"log read",
       control::AGENT_LOG_READ,
       [](pack::ParamPack& p) {
         // A pos of -1 reads back from the end of the file: 23 bytes less a length of 12 starts at
         // 11, which is reported as "before". The read ends at the end of the file, and "next" is
         // then -1.
         p.PutString("file", "korvex-boot-20250101.log");
         p.PutLong("pos", -1);
         p.PutLong("length", 12);
       },
       {"file", "pos", "length", "before", "next", "text"},
       [](const pack::ParamPack& r) {
         EXPECT_EQ(r.GetString("text"), "second line\n");
         EXPECT_EQ(r.GetLong("before"), 11);
         EXPECT_EQ(r.GetLong("next"), -1);
       }},
      {"agent statistics",
       control::AGENT_STAT,
       {},
       {"stat"},
       [](const pack::ParamPack& r) { EXPECT_NE(r.GetMap("stat"), nullptr); }},
      {"unknown command", 9999, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pack::ParamPack p;
    p.Id = c.id;
    p.PutString("q", "kept");
    if (c.args) c.args(p);
    uint8_t flag = 0;
    auto reply = Command(p, &flag);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(flag, 2);  // SendSecureFlush with encrypt_level 2
    EXPECT_EQ(reply->Id, c.id);
    // The id has moved to Response, by which Command found this reply, so Request must be cleared.
    EXPECT_EQ(reply->Request, 0);
    std::vector<std::string> want{"q"};
    want.insert(want.end(), c.keys.begin(), c.keys.end());
    EXPECT_EQ(KeysOf(*reply), want);
    if (c.check) c.check(*reply);
    // Searches the text of the whole reply, so that a secret is also noticed in a field the case's
    // own check does not look at.
    EXPECT_EQ(reply->ToString().find(accessKey), std::string::npos);
    EXPECT_EQ(reply->ToString().find("hunter2"), std::string::npos);
  }
}

TEST_F(ControlTest, SetConfigRewritesTheFileAndTheAgentTakesTheValue) {
  ASSERT_TRUE(Start("app_name=shop\n"));
  auto reply = SetConfig({{"app_name", "shop-2"}});
  ASSERT_NE(reply, nullptr);
  // "config" being the only key means there is no refusal entry in the reply.
  EXPECT_EQ(KeysOf(*reply), std::vector<std::string>{"config"});
  // Read without waiting: the file has to be rewritten by the time the reply arrives.
  EXPECT_NE(home_.Read("korvex.conf").find("app_name=shop-2\n"), std::string::npos);

  // The reload thread looks at the file every 3 seconds; the rest is room for a loaded machine.
  const auto replied = std::chrono::steady_clock::now();
  // kWait only lets a slow reload finish so that its time can be measured; the limit that counts
  // is the 5 seconds on the next line.
  ASSERT_TRUE(Eventually([] { return agent::config::GetConfig()->AppName == "shop-2"; }, kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - replied, std::chrono::seconds(5));
}

TEST_F(ControlTest, SetConfigOfALocalOnlyKeyIsRefusedAndSaysSo) {
  ASSERT_TRUE(Start());
  // Compared with the file as a whole later on, so a partly applied command would show as well.
  const std::string before = home_.Read("korvex.conf");
  pack::ParamPack p;
  p.Id = control::SET_CONFIG;
  auto config = value::NewMapValue();
  config->PutString("accesskey", "stolen");
  config->PutString("oss_log_command_restart", "sh -c id");
  p.Put("config", config);
  auto reply = Command(p);
  ASSERT_NE(reply, nullptr);
  // The message names both refused keys, in the order in which they were put into the map.
  EXPECT_EQ(reply->GetString(std::string(control::REFUSED_KEY)),
            "refused: set these keys in the local configuration file: "
            "accesskey,oss_log_command_restart");
  EXPECT_EQ(home_.Read("korvex.conf"), before);

  // The whole file likewise: another access key is refused, the masked one keeps the local key.
  pack::ParamPack text;
  // With config_type "text" the contents stand for the whole file, so the ban on local-only keys
  // has to be checked on that path too.
  text.Id = control::SET_CONFIG;
  text.PutString("config_type", "text");
  text.PutString("contents", "accesskey=stolen\n");
  reply = Command(text);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->GetString(std::string(control::REFUSED_KEY)),
            "refused: set these keys in the local configuration file: accesskey");
  EXPECT_EQ(home_.Read("korvex.conf"), before);
}

// Commands that would leave the agent without a loadable configuration are answered with an
// error and write nothing; the configuration still lists its keys afterwards.
TEST_F(ControlTest, SetConfigThatWouldBreakTheFileIsRefusedAndWritesNothing) {
  ASSERT_TRUE(Start("app_name=shop\n"));
  const std::string before = home_.Read("korvex.conf");
  // Each value refers twice to the one before it, so the expanded length doubles: zz0 has 2
  // characters, zz1 has 4, and zz15 has 65536. The expected error starts at zz16, which would have
  // 131072. Expanding all 48 without a limit would end at 2^48 characters.
  auto doubling = value::NewMapValue();
  doubling->PutString("zz0", "ab");
  for (int i = 1; i < 48; ++i) {
    doubling->PutString("zz" + std::to_string(i),
                        "${zz" + std::to_string(i - 1) + "}${zz" + std::to_string(i - 1) + "}");
  }
  auto map = [](const char* k, const char* v) {
    auto m = value::NewMapValue();
    m->PutString(k, v);
    return m;
  };
  // Its only element reads like a valid configuration line, yet the contents must be refused
  // because the value itself is a list and not text.
  auto list = value::NewListValue();
  list->Add(value::NewTextValue("korvex.server.host=10.0.0.1"));
  struct Case {
    const char* name;
    std::function<void(pack::ParamPack&)> args;
    const char* error;  // the beginning of the reply's error text
  };
  const Case cases[] = {
      {"unterminated reference", [&](pack::ParamPack& p) { p.Put("config", map("zz", "${")); },
       "failed: these values would not expand: zz (malformed expression)"},
      {"self reference", [&](pack::ParamPack& p) { p.Put("config", map("zz", "${zz}")); },
       "failed: these values would not expand: zz (circular reference)"},
      {"doubling chain", [&](pack::ParamPack& p) { p.Put("config", doubling); },
       "failed: these values would not expand: zz16 (expanded value too large)"},
      {"text with a self reference",
       [&](pack::ParamPack& p) {
         // The first line alone would load; the self reference in the second must make the whole
         // text fail, so app_name is not changed either.
         p.PutString("config_type", "text");
         p.PutString("contents", "app_name=x\nzz=${zz}\n");
       },
       "refused: the contents do not load: these values would not expand: zz"},
      {"text as a number",
       [](pack::ParamPack& p) {
         p.PutString("config_type", "text");
         p.PutLong("contents", 5);
       },
       "refused: contents is not text"},
      {"text as a boolean",
       [](pack::ParamPack& p) {
         p.PutString("config_type", "text");
         p.Put("contents", value::NewBoolValue(true));
       },
       "refused: contents is not text"},
      {"text as a map",
       [&](pack::ParamPack& p) {
         p.PutString("config_type", "text");
         p.Put("contents", map("app_name", "x"));
       },
       "refused: contents is not text"},
      {"text as a list",
       [&](pack::ParamPack& p) {
         p.PutString("config_type", "text");
         p.Put("contents", list);
       },
       "refused: contents is not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pack::ParamPack p;
    p.Id = control::SET_CONFIG;
    c.args(p);
    auto reply = Command(p);
    ASSERT_NE(reply, nullptr);
    // Only the beginning is compared, as the rest of the message is left open; the full text is
    // printed on failure.
    EXPECT_TRUE(reply->GetString(std::string(control::REFUSED_KEY)).starts_with(c.error))
        << reply->GetString(std::string(control::REFUSED_KEY));
    // Checked after every case, which also means each case starts from the same file.
    EXPECT_EQ(home_.Read("korvex.conf"), before);
  }

  pack::ParamPack get;
  get.Id = control::CONFIGURE_GET;
  auto reply = Command(get);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->GetString("app_name"), "shop");
}

// Numbers from the collector are held to their ranges, and the protection level is the local
// file's alone: the session stays up, sending and encrypted.
TEST_F(ControlTest, RemoteValuesCannotStallTheSessionOrLowerTheLevel) {
  ASSERT_TRUE(Start());
  auto reply = SetConfig({{"cypher_level", "0"}});
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->GetString(std::string(control::REFUSED_KEY)),
            "refused: set these keys in the local configuration file: cypher_level");

  // The largest 64-bit integer, a time-out of 1 and no sender threads at all. The command itself
  // is accepted, as the reply without a refusal shows; the limits show in the loaded
  // configuration.
  reply = SetConfig({{"time_sync_interval_ms", "9223372036854775807"},
                     {"tcp_so_timeout", "1"},
                     {"queue_tcp_sender_thread_count", "0"}});
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(KeysOf(*reply), std::vector<std::string>{"config"});
  // The fixture's 10 s read time-out gives way to the default once the file is reloaded.
  ASSERT_TRUE(Eventually([] { return agent::config::GetConfig()->TcpSoTimeout == 120000; }));
  auto conf = agent::config::GetConfig();
  EXPECT_EQ(conf->TimeSyncIntervalMs, 30000);
  EXPECT_EQ(conf->QueueTcpSenderThreadCount, 2);
  EXPECT_EQ(conf->CypherLevel, 128);
  // Several round trips after the reload show that the session still sends and receives, and flag
  // 2 that the replies are still encrypted.
  for (int i = 0; i < 3; ++i) {
    pack::ParamPack stat;
    stat.Id = control::AGENT_STAT;
    uint8_t flag = 0;
    ASSERT_NE(Command(stat, &flag), nullptr);
    EXPECT_EQ(flag, 2);
  }
  // A count of one shows that the replies came over the first session and not over a reconnected
  // one.
  EXPECT_EQ(collector_->Connections(), 1u);
}

// A collector that stops reading for longer than the send time-out, then reads again: the session
// is closed and reopened on every time-out, and each pack sent meanwhile arrives once, or is
// counted missing in the statistics answer. What a lost connection's socket took arrives when the
// collector reads that connection again within tcp_so_timeout, though it answers the time syncs
// there: nothing is missing. It is counted missing when the collector reads again only later.
struct StallCase {
  const char* name;
  // Sets tcp_so_timeout to 1000 and keeps the collector from reading until the agent has counted a
  // drop.
  bool given_up;
  bool retry;  // net_failover_retry_send_data_enabled
};
// GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledCollectorTest : public ControlTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledCollectorTest, LosesNoPackWithoutACount) {
  const StallCase& c = GetParam();
  // The sizes are chosen to force a stall: the bodies of 2500 packs come to 10,240,000 bytes, far
  // more than the 256 KiB write buffer and the collector's 64 KiB receive buffer take. The send
  // queue size of 8192 lies above the number of packs.
  ASSERT_TRUE(Start(std::string("tcp_so_send_timeout=1000\nnet_write_buffer_size=262144\n"
                                "net_send_queue2_size=8192\ntime_sync_interval_ms=200\n") +
                        (c.given_up ? "tcp_so_timeout=1000\n" : "") +
                        (c.retry ? "net_failover_retry_send_data_enabled=true\n" : ""),
                    64 << 10));
  // The counters may already hold counts from before this test, so their starting values are kept
  // and only differences are used.
  auto& meter = agent::counter::meter::GetInstanceMeterSelf();
  const int64_t refused = meter.SendRefused();
  const int64_t dropped = meter.SendDropped();
  const int64_t dropped_bytes = meter.SendDroppedBytes();
  collector_->SetReading(false);
  constexpr int64_t kPacks = 2500;
  // Counting starts at 1 because a positive "seq" is what tells these packs apart from the other
  // packs received.
  for (int64_t i = 1; i <= kPacks; i++) {
    auto p = std::make_shared<pack::ParamPack>();
    p->PutLong("seq", i);
    p->PutString("body", std::string(4096, static_cast<char>('a' + i % 26)));
    (void)net::SendProfile(net::NET_SECURE_CYPHER, p, false);  // a refusal is counted
  }
  // Three times the send time-out: the agent's writes stall, time out and reconnect meanwhile.
  ASSERT_TRUE(Eventually([&] { return collector_->Connections() >= 3; }, std::chrono::seconds(20)));
  // Reading again too early would let the old connections deliver everything, so this case waits
  // for the first counted drop.
  if (c.given_up) {
    // Past tcp_so_timeout: the agent gives up on what the old connections' sockets hold.
    ASSERT_TRUE(
        Eventually([&] { return meter.SendDropped() > dropped; }, std::chrono::seconds(20)));
  }
  collector_->SetReading(true);

  std::map<int64_t, int> seen;
  // Starts from nothing on every call, since frames looked at in an earlier call would otherwise
  // count twice. Distinct numbers are added to drops and refusals: 2490 received, 7 dropped and 3
  // refused account for all 2500. A pack that arrives twice adds nothing here, so it cannot hide a
  // missing one.
  const auto accounted = [&](const std::vector<ReceivedFrame>& frames) {
    seen.clear();
    for (const auto& f : frames) {
      auto pp = std::dynamic_pointer_cast<pack::ParamPack>(f.pack);
      if (pp != nullptr && pp->GetLong("seq") > 0) seen[pp->GetLong("seq")]++;
    }
    return static_cast<int64_t>(seen.size()) + meter.SendDropped() - dropped + meter.SendRefused() -
               refused >=
           kPacks;
  };
  // A flushed pack now and then, as the counter sends every few seconds, takes the last ones out
  // of the writer's buffer.
  bool all = false;
  // At most 150 rounds of up to 200 ms, about 30 seconds of waiting.
  for (int i = 0; i < 150 && !all; i++) {
    (void)net::Send(net::NET_SECURE_CYPHER, std::make_shared<pack::ParamPack>(), true);
    all = collector_->WaitFor(accounted, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(all) << seen.size() << " received, " << meter.SendDropped() - dropped << " dropped, "
                   << meter.SendRefused() - refused << " refused";

  // Asked only once every pack is accounted for, so that the answer's counters can be held against
  // what arrived.
  pack::ParamPack stat;
  stat.Id = control::AGENT_STAT;
  auto reply = Command(stat);
  ASSERT_NE(reply, nullptr);
  auto answer = std::dynamic_pointer_cast<value::MapValue>(reply->Get("stat"));
  ASSERT_NE(answer, nullptr);
  const int64_t missing =
      answer->GetLong("sendDropped") - dropped + answer->GetLong("sendRefused") - refused;
  // A pack sent again after a reconnect must not arrive a second time.
  for (const auto& [seq, times] : seen) EXPECT_EQ(times, 1) << seq;
  // An exact match, where the wait above accepted more: a pack both delivered and counted as lost
  // would push the sum over kPacks.
  EXPECT_EQ(static_cast<int64_t>(seen.size()) + missing, kPacks);
  if (c.given_up) {
    EXPECT_GT(answer->GetLong("sendDroppedBytes") - dropped_bytes, 0);
  } else {
    EXPECT_EQ(missing, 0);
  }
}

// Covers both values of given_up with both of retry. The last argument makes the name part of the
// test's name, so names must be unique and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(OldConnections, StalledCollectorTest,
                         ::testing::Values(StallCase{"ReadAgain", false, false},
                                           StallCase{"ReadAgainWithRetry", false, true},
                                           StallCase{"GivenUp", true, false},
                                           StallCase{"GivenUpWithRetry", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only regular files of the log directory are listed and read: a link there names another file
// (the configuration with its access key, a system file), a FIFO would block the reader.
TEST_F(ControlTest, LogCommandsServeOnlyRegularFiles) {
  home_.Write("logs/korvex-boot-20250101.log", "own log\n");
  const auto logs = home_.Path() / "logs";
  // The links carry names of the same form as the real log, so the name alone cannot tell them
  // apart; what they are has to decide.
  std::filesystem::create_symlink(home_.Path() / "korvex.conf", logs / "korvex-boot-20250102.log");
  std::filesystem::create_symlink("/etc/passwd", logs / "korvex-boot-20250103.log");
  std::filesystem::create_symlink(home_.Path() / "korvex.conf", logs / "korvex-hook.log");
  ASSERT_EQ(::mkfifo((logs / "korvex-boot-20250104.log").c_str(), 0600), 0);
  ASSERT_TRUE(Start());

  pack::ParamPack list;
  list.Id = control::AGENT_LOG_LIST;
  auto reply = Command(list);
  ASSERT_NE(reply, nullptr);
  auto files = reply->GetMap("files");
  ASSERT_NE(files, nullptr);
  std::vector<std::string> names;
  for (auto it = files->Keys(); it.HasMoreElements();) names.push_back(it.NextString());
  EXPECT_EQ(names, std::vector<std::string>{"korvex-boot-20250101.log"});

  // Each file is also asked for by name, because a reader can request a name that the list left
  // out.
  for (const char* name :
       {"korvex-boot-20250101.log", "korvex-boot-20250102.log", "korvex-boot-20250103.log",
        "korvex-hook.log", "korvex-boot-20250104.log"}) {
    SCOPED_TRACE(name);
    pack::ParamPack read;
    read.Id = control::AGENT_LOG_READ;
    read.PutString("file", name);
    // Reads back from the end with a length far above the 8 bytes of the real log, which must then
    // come back whole.
    read.PutLong("pos", -1);
    read.PutLong("length", 8000);
    reply = Command(read);
    ASSERT_NE(reply, nullptr);
    const bool own = std::string_view(name) == "korvex-boot-20250101.log";
    // A file that is not served still gets a reply, with empty text, so the command does not run
    // into the time-out.
    EXPECT_EQ(reply->GetString("text"), own ? "own log\n" : "");
    // "accesskey" would come from the linked configuration and "root:" from the system's user
    // file.
    EXPECT_EQ(reply->ToString().find("accesskey"), std::string::npos);
    EXPECT_EQ(reply->ToString().find("root:"), std::string::npos);
  }
}

// A replacement keeps the file's permission and leaves no temporary file, by either command.
TEST_F(ControlTest, ReplacementsKeepThePermission) {
  ASSERT_TRUE(Start("app_name=shop\n"));
  const auto conf = home_.Path() / "korvex.conf";
  // The cases run in turn on the same file. Two different modes are used so that a replacement
  // which simply sets a fixed one cannot pass.
  struct Case {
    const char* name;
    mode_t mode;
    std::function<void(pack::ParamPack&)> args;
  } cases[] = {
      {"text at 0644", 0644,
       [](pack::ParamPack& p) {
         p.PutString("config_type", "text");
         p.PutString("contents", "app_name=a\n");
       }},
      {"text at 0640", 0640,
       [](pack::ParamPack& p) {
         p.PutString("config_type", "text");
         p.PutString("contents", "app_name=b\n");
       }},
      {"keys at 0644", 0644,
       [](pack::ParamPack& p) {
         auto config = value::NewMapValue();
         config->PutString("app_name", "c");
         p.Put("config", config);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each command, since the file left by the previous case has that case's mode.
    ASSERT_EQ(::chmod(conf.c_str(), c.mode), 0);
    pack::ParamPack p;
    p.Id = control::SET_CONFIG;
    c.args(p);
    auto reply = Command(p);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->GetString(std::string(control::REFUSED_KEY)), "");
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission bits with setuid,
    // setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // Looks at the directory of the configuration file itself, without descending into
    // subdirectories.
    for (const auto& e : std::filesystem::directory_iterator(home_.Path())) {
      EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace korvex::test::integration
