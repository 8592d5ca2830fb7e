/*
 * Checks how configuration text, a numeric application type and environment variables together
 * become the fields of a Config. Two table tests hand their rows to RunCases, which loads each
 * row's text under its type and passes the result to the row's own check. The other two tests need
 * several steps: one changes environment variables between loads, the other rewrites the file and
 * drives reload steps by hand to count the calls of a hook. The rows pin defaults, bounds and
 * which of several settings wins, so a changed rule shows up as the failure of a named row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/config/internal.h"
#include "test/support/ConfigFixture.h"

namespace korvex::agent::config {

using korvex::test::support::ConfigFixture;
namespace {

using ConfigKeysTest = ConfigFixture;

// Holds what differs between cases: the file text, null where nothing is configured, and the type.
// The check takes the Config by const reference, so it can inspect the loaded result but not alter
// it.
struct Case {
  const char* name;
  const char* file;
  int type;
  std::function<void(const Config&)> check;
};

// The loader is passed in because Load belongs to the fixture, which a free function cannot reach.
// The checks use EXPECT macros, which do not return on failure, so one bad row does not hide the
// rows after it.
void RunCases(std::initializer_list<Case> cases,
              const std::function<std::shared_ptr<const Config>(const char*, int)>& load) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared_ptr returned by load is a temporary that may be the last owner once this
    // statement ends, so a check must not keep the reference or a pointer into the Config.
    c.check(*load(c.file, c.type));
  }
}

// The first row pins the defaults of type 3; the rows after it change the type or set keys to show
// one rule at a time. The counter_timeout rows cover the whole range: 500 is raised to 1000, 9000
// is cut to 4000, 2500 passes unchanged, and -3 becomes 0 rather than the lower bound.
TEST_F(ConfigKeysTest, CoreDefaultsAndRules) {
  auto load = [this](const char* file, int type) { return Load(file, type); };
  RunCases(
      {
          {"nothing configured, type 3", nullptr, 3,
           [](const Config& c) {
             // The field keeps the pattern with its placeholders in braces; they are not filled in
             // by loading.
             EXPECT_EQ(c.ObjectName, "{type}-{ip2}-{ip3}-{process}");
             EXPECT_EQ(c.AppName, "Python");
             EXPECT_TRUE(c.ActiveStackEnabled);
             EXPECT_EQ(c.KorvexPort, 6600);
             EXPECT_EQ(c.NetUdpHost, "127.0.0.1");
             EXPECT_EQ(c.AppType, 3);
             EXPECT_TRUE(c.Enabled);
             EXPECT_EQ(c.CounterVersion, 2);
             EXPECT_EQ(c.ActiveStatsResetDuration, std::chrono::milliseconds(100));
             EXPECT_EQ(c.LogCoolTime, std::chrono::seconds(180));
             // 0.75 has an exact binary form, so plain equality is enough here.
             EXPECT_EQ(c.TxDefaultLoadFactor, 0.75f);
             EXPECT_EQ(c.ApdexTime4T, 4800);
             EXPECT_EQ(c.TraceUserUsingType, 2);
             EXPECT_EQ(c.ProfileHttpHeaderIgnoreKeys,
                       (StringSet{"host", "accept", "user_agent", "referer", "accept_language",
                                  "connection"}));
             EXPECT_EQ(c.IgnoreHttpMethod, (StringList{"PATCH", "OPTIONS", "HEAD", "TRACE"}));
             EXPECT_EQ(c.DebugTcpSendPacks, StringSet{"CounterPack1"});
           }},
          {"type 8", nullptr, 8,
           [](const Config& c) {
             EXPECT_EQ(c.ObjectName, "{type}-{ip2}-{ip3}-{cmd}-{cmd_full}");
             EXPECT_EQ(c.AppName, "GO");
             // Type 3 starts with this on and type 8 with it off. The next row shows that the key
             // still overrides the default of the type.
             EXPECT_FALSE(c.ActiveStackEnabled);
           }},
          {"type 8 active stack configured", "active_stack_enabled=true\n", 8,
           [](const Config& c) { EXPECT_TRUE(c.ActiveStackEnabled); }},
          {"type 4 and 10 names", nullptr, 10,
           [](const Config& c) {
             EXPECT_EQ(c.ObjectName, "{type}-{hostname}-{ip2}-{ip3}");
             EXPECT_EQ(c.AppName, "OTEL");
           }},
          {"unknown type", nullptr, 99, [](const Config& c) { EXPECT_EQ(c.AppName, "APP"); }},
          {"enabled false wins",
           "enabled=false\ntransaction_enabled=true\n_counter_enabled_sql=true\n", 3,
           [](const Config& c) {
             // The file sets the first two of these to true, yet enabled=false wins. ShmEnabled
             // stays true, so the switch does not reach every feature.
             EXPECT_FALSE(c.TransactionEnabled);
             EXPECT_FALSE(c.CounterEnabledSql_);
             EXPECT_FALSE(c.ActiveStackEnabled);
             EXPECT_TRUE(c.ShmEnabled);
           }},
          {"korvex.name replaces object_name", "object_name=a\nkorvex.name=b\n", 3,
           [](const Config& c) { EXPECT_EQ(c.ObjectName, "b"); }},
          {"license fills accesskey", "license=L1\n", 3,
           [](const Config& c) { EXPECT_EQ(c.AccessKey, "L1"); }},
          {"counter_timeout 500", "counter_timeout=500\n", 3,
           [](const Config& c) { EXPECT_EQ(c.CounterTimeout, 1000); }},
          {"counter_timeout 9000", "counter_timeout=9000\n", 3,
           [](const Config& c) { EXPECT_EQ(c.CounterTimeout, 4000); }},
          {"counter_timeout -3", "counter_timeout=-3\n", 3,
           [](const Config& c) { EXPECT_EQ(c.CounterTimeout, 0); }},
          {"counter_timeout 2500", "counter_timeout=2500\n", 3,
           [](const Config& c) { EXPECT_EQ(c.CounterTimeout, 2500); }},
          {"step counts lowered", "profile_step_max_count=100\n", 3,
           [](const Config& c) {
             // One maximum bounds both counts: with 100 in the file, neither may stay higher.
             EXPECT_EQ(c.ProfileStepHeavyCount, 100);
             EXPECT_EQ(c.ProfileStepNormalCount, 100);
           }},
          {"sql normalize", "trace_sql_normalize_enabled=false\n", 3,
           [](const Config& c) {
             EXPECT_TRUE(c.TraceSqlNormalizeEnabled);
             EXPECT_TRUE(c.ProfileSqlParamEnabled);
           }},
          {"mtrace", "mtrace_rate=150\nmtrace_spec=a,b\n", 3,
           [](const Config& c) {
             // 150 is cut to the upper bound of 100; the next row covers the lower bound, where -5
             // becomes 0.
             EXPECT_EQ(c.MtraceRate, 100);
             EXPECT_EQ(c.MtraceSpec, "a_b");
             // Asks just for a nonzero value, so this row does not depend on the exact hash
             // function.
             EXPECT_NE(c.MtraceSpecHash, 0);
           }},
          {"mtrace_rate negative", "mtrace_rate=-5\n", 3,
           [](const Config& c) { EXPECT_EQ(c.MtraceRate, 0); }},
          {"meter buffer", "meter_self_buffer_min=500\n", 3,
           [](const Config& c) { EXPECT_EQ(c.MeterSelfBufferMax, 500); }},
          {"type 21 address",
           "zivorarev.korvex.server.host=x\nzivorarev.server.host=a/b:c\n"
           "zivorarev.server.port=7001\nkorvex.server.host=z\n",
           21,
           [](const Config& c) {
             // Three host keys compete here and zivorarev.server.host wins for type 21. Its value
             // a/b:c splits at the slash and at the colon, so a colon starts another host and not
             // a port; the port comes from its own key.
             EXPECT_EQ(c.KorvexHost, (StringList{"a", "b", "c"}));
             EXPECT_EQ(c.KorvexPort, 7001);
             EXPECT_EQ(c.ObjectName, "BSM-{type}-{ip2}-{ip3}-{process}-{docker}");
             EXPECT_FALSE(c.ActiveStackEnabled);
           }},
          {"type 22 forced off", "realtime_user_enabled=true\n", 22,
           [](const Config& c) {
             // The file asks for true, but the type overrides it. This is the reverse of the type
             // 8 row, where the configured value beats the type.
             EXPECT_FALSE(c.RealtimeUserEnabled);
             EXPECT_FALSE(c.ActxMeterEnabled);
           }},
          {"gc percent capped", "debug_gc_percent=5000\n", 3,
           [](const Config& c) {
             // 5000 is cut to 1000, and both fields receive the capped number.
             EXPECT_EQ(c.DebugGCPercent, 1000);
             EXPECT_EQ(c.DebugGCPercentLast, 1000);
           }},
          {"app_name cut to 50 bytes",
           "app_name=012345678901234567890123456789012345678901234567890123456789\n", 3,
           [](const Config& c) { EXPECT_EQ(c.AppName.size(), 50u); }},
          {"app_name multibyte not split",
           "app_name=0123456789012345678901234567890123456789012345678\xC3\xA9x\n", 3,
           [](const Config& c) {
             EXPECT_EQ(c.AppName.size(), 51u);  // the character that begins at byte 49 stays whole
             // 49 ASCII bytes and the two bytes of the character make 51; the x behind them is
             // dropped. In the literal, that x also ends the hex escape, since a hex digit there
             // would be read as part of it.
             EXPECT_TRUE(c.AppName.ends_with("\xC3\xA9"));
           }},
          {"narrow fields keep low bits", "counter_version=258\n", 3,
           [](const Config& c) { EXPECT_EQ(c.CounterVersion, 2); }},
          {"tx_load_factor unparsable", "tx_load_factor=x\n", 3,
           [](const Config& c) { EXPECT_EQ(c.TxDefaultLoadFactor, 0.75f); }},
          {"exceptions sets", "biz_exceptions=abc\ntrace_ignore_url_prefix= /x \n", 3,
           [](const Config& c) {
             // Giving a list is enough to switch its feature on: biz_exceptions is set, while no
             // ignore list is and that flag stays false.
             EXPECT_TRUE(c.EnableBizExceptions_);
             // The set holds hashes instead of text: abc becomes (97 * 31 + 98) * 31 + 99 = 96354.
             EXPECT_TRUE(c.BizExceptions.contains(96354));
             EXPECT_FALSE(c.EnableIgnoreExceptions_);
             // The prefix is written with blanks around it, so this match also proves that they
             // are trimmed.
             EXPECT_TRUE(c.IsIgnoreTrace(0, "/x/y"));
             EXPECT_FALSE(c.IsIgnoreTrace(0, "/y"));
           }},
          {"position hash", "_profile_position_sql_hash=5\nprofile_position_httpc=abc\n", 3,
           [](const Config& c) {
             // The key with the leading underscore gives the hash as a number, while the other key
             // gives text that is hashed on loading.
             EXPECT_EQ(c.ProfilePositionSqlHash, 5);
             EXPECT_EQ(c.ProfilePositionHttpcHash, static_cast<int32_t>(0x352441C2u));
           }},
          {"exit with parent only for 2 and 3", "exit_with_parent_process_enabled=true\n", 4,
           [](const Config& c) { EXPECT_FALSE(c.ExitWithParentProcessEnabled); }},
      },
      load);
}

// Steps build on each other, because a variable stays set until it is changed or unset. Each
// change needs a new Load before its effect can be seen.
TEST_F(ConfigKeysTest, KindAndNodeFromEnvironment) {
  SetEnv("POD_NAME", "web-abc");
  SetEnv("NODE_IP", "10.0.0.1");
  auto c = Load(nullptr);
  EXPECT_TRUE(c->KorvexMicroEnabled);
  EXPECT_EQ(c->OKIND_NAME, "web");
  // Compared through NameHash, so the test ties the number to the name without fixing its value.
  EXPECT_EQ(c->OKIND, internal::NameHash("web"));
  EXPECT_EQ(c->ONODE_NAME, "10.0.0.1");
  // POD_NAME is still web-abc here, so the result shows that OKIND beats it and that its blanks
  // are trimmed. In the same load, korvex.onode in the file beats NODE_IP.
  SetEnv("OKIND", " kindA ");
  c = Load("korvex.onode=n1\n");
  EXPECT_EQ(c->OKIND_NAME, "kindA");
  EXPECT_EQ(c->ONODE_NAME, "n1");
  SetEnv("POD_NAME", "-x");
  // OKIND has to go first, or it would hide the value derived from POD_NAME. With -x nothing
  // stands before the dash, so the name is empty and its number is 0.
  Unset("OKIND");
  EXPECT_EQ(Load(nullptr)->OKIND_NAME, "");
  EXPECT_EQ(Load(nullptr)->OKIND, 0);
}

TEST_F(ConfigKeysTest, FeatureRecords) {
  auto load = [this](const char* file, int type) { return Load(file, type); };
  RunCases(
      {
          {"enabled false",
           "enabled=false\nstat_enabled=true\nstat_ipurl_enabled=true\n"
           "go.sql_profile_enabled=true\ngo.grpc_profile_enabled=true\n"
           "otel_grpc_server_enabled=true\n",
           10,
           [](const Config& c) {
             EXPECT_FALSE(c.ConfStat.StatEnabled);
             // Keeps the value from the file even though the switch for its whole group is off.
             EXPECT_TRUE(c.ConfStat.StatIPURLEnabled);
             EXPECT_FALSE(c.ConfGo.GoSqlProfileEnabled);
             // Not mentioned in the file: enabled=false also turns off what would otherwise follow
             // a default.
             EXPECT_FALSE(c.ConfGo.GoCounterEnabled);
             EXPECT_FALSE(c.ConfGoGrpc.GoGrpcProfileEnabled);
             EXPECT_FALSE(c.ConfGoGrpc.GoGrpcProfileStreamClientEnabled);
             // The row uses type 10 because that type turns these two servers on by default, so
             // the false values come from enabled=false and not from the type.
             EXPECT_FALSE(c.ConfOtel.OtelGrpcServerEnabled);
             EXPECT_FALSE(c.ConfOtel.OtelTraceServerEnabled);
           }},
          {"stat off", "stat_enabled=false\nstat_1m_enabled=true\n", 3,
           [](const Config& c) {
             EXPECT_FALSE(c.ConfStat.Stat1MEnabled);
             EXPECT_FALSE(c.ConfStat.StatZipEnabled);
           }},
          {"logsink on", "logsink_enabled=true\nwatchlog_enabled=false\n", 3,
           [](const Config& c) {
             // logsink_enabled=true overrides the explicit false for the watch log and brings zip
             // along.
             EXPECT_TRUE(c.ConfLogSink.WatchLogEnabled);
             EXPECT_TRUE(c.ConfLogSink.LogSinkZipEnabled);
           }},
          {"logsink off", "logsink_zip_enabled=true\nwatchlog_read_count=0\n", 3,
           [](const Config& c) {
             // Zip is requested but depends on the log sink, which is not enabled here.
             EXPECT_FALSE(c.ConfLogSink.LogSinkZipEnabled);
             // A read count of 0 is raised to 1.
             EXPECT_EQ(c.ConfLogSink.WatchLogReadCount, 1);
           }},
          {"forwarder by type 8", nullptr, 8,
           [](const Config& c) { EXPECT_TRUE(c.ConfFowarder.FowarderEnabled); }},
          {"forwarder type 3", nullptr, 3,
           [](const Config& c) {
             EXPECT_FALSE(c.ConfFowarder.FowarderEnabled);
             EXPECT_EQ(c.ConfFowarder.NetIPCHost, "127.0.0.1");
             EXPECT_EQ(c.ConfFowarder.NetIPCPort, 6600);
           }},
          {"udp port chain", "net_udp_port=7000\nnet_udp_host=h\n", 3,
           [](const Config& c) {
             EXPECT_EQ(c.ConfFowarder.NetIPCPort, 7000);
             EXPECT_EQ(c.ConfFowarder.NetIPCHost, "h");
             // The UDP port feeds the IPC port but goes no further, so this port keeps its
             // default.
             EXPECT_EQ(c.ConfOtel.OtelGrpcServerPort, 6600);
           }},
          {"ipc port chain", "net_udp_port=7000\nnet_ipc_port=7100\n", 3,
           [](const Config& c) {
             // The more specific net_ipc_port beats net_udp_port and, unlike it, also sets the
             // OTEL port.
             EXPECT_EQ(c.ConfFowarder.NetIPCPort, 7100);
             EXPECT_EQ(c.ConfOtel.OtelGrpcServerPort, 7100);
           }},
          {"udp port unparsable", "net_udp_port=x\n", 3,
           [](const Config& c) { EXPECT_EQ(c.ConfFowarder.NetIPCPort, 6600); }},
          {"otel type 10", nullptr, 10,
           [](const Config& c) {
             EXPECT_TRUE(c.ConfOtel.OtelGrpcServerEnabled);
             EXPECT_TRUE(c.ConfOtel.OtelTraceServerEnabled);
             EXPECT_FALSE(c.ConfOtel.OtelMetricServerEnabled);
             EXPECT_FALSE(c.ConfOtel.OtelLogServerEnabled);
             EXPECT_EQ(c.ConfOtel.OtelAttrTxPathKeys,
                       (StringList{"http.route", "http.target", "tyk.api.path"}));
           }},
          {"f2o", "otel_f2o_enabled=true\nstat_txgw_enabled=false\n", 3,
           [](const Config& c) {
             // otel_f2o_enabled overrides the explicit stat_txgw_enabled=false and switches on
             // settings in three different records.
             EXPECT_TRUE(c.ConfStat.StatTxGatewayEnabled);
             EXPECT_TRUE(c.ConfStat.TxStatusMeterEnabled);
             EXPECT_TRUE(c.ConfTrace.TraceStatusErrorEnable);
             EXPECT_TRUE(c.ConfOtel.OtelGatewayEnabled);
             EXPECT_TRUE(c.ConfOtel.OtelVirtualHttpcEnabled);
           }},
          {"collecting mode", "large_profile_enabled=true\ncircular_profile_enabled=true\n", 3,
           [](const Config& c) { EXPECT_EQ(c.ConfTrace.InternalTraceCollectingMode, 3); }},
          {"collecting mode default", nullptr, 3,
           [](const Config& c) { EXPECT_EQ(c.ConfTrace.InternalTraceCollectingMode, 1); }},
          {"txtext length 0", "txtext_error_length=0\n", 3,
           [](const Config& c) { EXPECT_FALSE(c.ConfTrace.TxTextErrorEnabled); }},
          {"trace step max", "profile_step_max_count=500\n", 3,
           [](const Config& c) {
             // The same key bounds the trace counts and the profile counts, so the two records
             // stay in step.
             EXPECT_EQ(c.ConfTrace.TraceStepHeavyCount, 500);
             EXPECT_EQ(c.ConfTrace.TraceStepNormalCount, 500);
             EXPECT_EQ(c.ProfileStepNormalCount, 500);
           }},
          {"status ignore", "status_ignore=404, x,500\n", 3,
           [](const Config& c) {
             // Items are split at commas and trimmed; x is not a number and is left out without
             // affecting the others.
             EXPECT_EQ(c.ConfTrace.StatusIgnore, (IntSet{404, 500}));
           }},
          {"PHP prefixed keys", "korvex.ext.error_enabled=false\nprofile_method_enabled=false\n", 4,
           [](const Config& c) {
             EXPECT_FALSE(c.ConfPHP.ExtErrorEnabled);
             // The file says false, but under the plain name; the row expects that this record is
             // not changed by it, unlike the prefixed key above.
             EXPECT_TRUE(c.ConfPHP.ProfileMethodEnabled);
             EXPECT_FALSE(c.ConfPHP.ProfileRedisErrorIgnoreEmpty);
             EXPECT_TRUE(c.ConfPHP.ProfilePDOErrorInfoEnabled);
           }},
          {"oss command info fills both", "oss_log_command_info=cmd\n", 3,
           [](const Config& c) {
             EXPECT_EQ(c.ConfOSS.OSSLogCommandInfo, "cmd");
             EXPECT_EQ(c.ConfOSS.OSSSbomCommandInfo, "cmd");
             // Supplying a command does not switch the feature on.
             EXPECT_FALSE(c.ConfOSS.OSSEnabled);
           }},
          {"oss types", nullptr, 31,
           [](const Config& c) {
             // Type 31 turns on the feature and its log part, type 30 in the next row the feature
             // alone.
             EXPECT_TRUE(c.ConfOSS.OSSEnabled);
             EXPECT_TRUE(c.ConfOSS.OSSLogEnabled);
             EXPECT_FALSE(c.ConfOSS.OSSSbomEnabled);
           }},
          {"oss type 30", nullptr, 30,
           [](const Config& c) {
             EXPECT_TRUE(c.ConfOSS.OSSEnabled);
             EXPECT_FALSE(c.ConfOSS.OSSLogEnabled);
           }},
          {"oss configured beats enabled",
           "enabled=false\noss_enabled=true\noss_sbom_enabled=true\n", 3,
           [](const Config& c) {
             // These settings do not obey enabled=false when the file turns them on itself.
             EXPECT_TRUE(c.ConfOSS.OSSEnabled);
             EXPECT_TRUE(c.ConfOSS.OSSSbomEnabled);
           }},
          {"oss off forces switches", "oss_enabled=false\noss_log_enabled=true\n", 31,
           [](const Config& c) { EXPECT_FALSE(c.ConfOSS.OSSLogEnabled); }},
      },
      load);
}

// The hook must run when the loaded value changes, not whenever the file is read again.
TEST_F(ConfigKeysTest, DebugCloseTcpHookRunsOncePerChange) {
  int calls = 0;
  SetDebugCloseTcpFunc([&calls] { ++calls; });
  Load("debug_close_tcp=1\n");
  auto path = home_.Path() / "korvex.conf";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(GetConfig()->ConfDebugTest.DebugCloseTcp, 1);
  // A later fill with the same value leaves the session alone.
  WriteConf("debug_close_tcp=1\na=b\n");
  // Two quick writes can get the same timestamp on a coarse file clock. Moving the time ahead
  // makes this version clearly newer than the loaded one.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  internal::ReloadStep(true);
  EXPECT_EQ(calls, 1);
  WriteConf("debug_close_tcp=2\n");
  // The write above has set the time back to now, so the offset must exceed the earlier 5 seconds
  // to be clearly newer again.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(10));
  internal::ReloadStep(true);
  EXPECT_EQ(calls, 2);
  // The hook refers to the local variable calls, so it must be removed before the test returns.
  // EXPECT failures do not skip this line; an ASSERT above it could.
  SetDebugCloseTcpFunc(nullptr);
}

}  // namespace
}  // namespace korvex::agent::config
