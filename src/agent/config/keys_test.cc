/*
 * Loads short configuration texts and checks which number ends up in the Config record, mostly for
 * values outside the accepted range. The first test walks a table and loads every row on its own,
 * so a rejected value shows the default. The second test keeps one record and rewrites the file
 * under it with ReloadStep, so a rejected value shows what the record held before. Both go through
 * the file that the fixture writes and not through the parsers directly.
 */
#include <gtest/gtest.h>

#include "agent/config/internal.h"
#include "test/support/ConfigFixture.h"

namespace korvex::agent::config {

using korvex::test::support::ConfigFixture;
namespace {

namespace fs = std::filesystem;

using KeysTest = ConfigFixture;

// A count, size or duration outside its range gives the default; a cypher level the ciphers do
// not know keeps the current one, so a bad value never switches encryption off.
TEST_F(KeysTest, ValuesOutOfRangeGiveTheDefault) {
  // One row: the text to load, the field to read and the number expected there. Pairs of rows pin
  // a limit from both sides: watchlog_check_interval=99 gives the default 2000, while 100 is taken
  // as it is. Ports also chain their defaults: with net_udp_port=7000, a net_ipc_port of 70000 is
  // refused and gives 7000, not 6600. Change a limit or a default and its rows here must change
  // too.
  struct Case {
    // May hold several settings split by a newline, as the row with both ports does; the loop adds
    // the last newline.
    const char* line;
    // The generic lambdas fit this one signature, so a row can read a top-level field or one in a
    // nested group such as ConfOtel, and integer fields of any width arrive as int64_t.
    std::function<int64_t(const Config&)> field;
    // Sizes are written as shifts where that is clearer: 64 << 20 is 67108864 bytes and 1 << 20 is
    // 1048576.
    int64_t want;
  } cases[] = {
      {"time_sync_interval_ms=9223372036854775807", [](auto& c) { return c.TimeSyncIntervalMs; },
       30000},
      {"time_sync_interval_ms=-5", [](auto& c) { return c.TimeSyncIntervalMs; }, 30000},
      {"time_sync_interval_ms=300", [](auto& c) { return c.TimeSyncIntervalMs; }, 300},
      {"queue_tcp_sender_thread_count=0", [](auto& c) { return c.QueueTcpSenderThreadCount; }, 2},
      {"queue_tcp_sender_thread_count=-3", [](auto& c) { return c.QueueTcpSenderThreadCount; }, 2},
      {"queue_tcp_sender_thread_count=300", [](auto& c) { return c.QueueTcpSenderThreadCount; }, 2},
      {"queue_tcp_sender_thread_count=4", [](auto& c) { return c.QueueTcpSenderThreadCount; }, 4},
      {"tcp_so_timeout=1", [](auto& c) { return c.TcpSoTimeout; }, 120000},
      {"tcp_so_timeout=0", [](auto& c) { return c.TcpSoTimeout; }, 120000},
      {"tcp_so_timeout=1000", [](auto& c) { return c.TcpSoTimeout; }, 1000},
      {"tcp_connection_timeout=-1", [](auto& c) { return c.TcpConnectionTimeout; }, 5000},
      {"net_send_queue1_size=0", [](auto& c) { return c.NetSendQueue1Size; }, 512},
      {"net_send_queue2_size=2147483647", [](auto& c) { return c.NetSendQueue2Size; }, 1024},
      {"net_write_buffer_size=-8", [](auto& c) { return c.NetWriteBufferSize; }, 8388608},
      {"queue_udp_size=0", [](auto& c) { return c.QueueUdpSize; }, 2048},
      {"watchlog_check_interval=0", [](auto& c) { return c.ConfLogSink.WatchLogCheckInterval; },
       2000},
      {"watchlog_check_interval=-5", [](auto& c) { return c.ConfLogSink.WatchLogCheckInterval; },
       2000},
      {"watchlog_check_interval=99", [](auto& c) { return c.ConfLogSink.WatchLogCheckInterval; },
       2000},
      {"watchlog_check_interval=100", [](auto& c) { return c.ConfLogSink.WatchLogCheckInterval; },
       100},
      {"watchlog_check_interval=3600001",
       [](auto& c) { return c.ConfLogSink.WatchLogCheckInterval; }, 2000},
      {"logsink_queue_size=0", [](auto& c) { return c.ConfLogSink.LogSinkQueueSize; }, 1000},
      {"logsink_queue_size=-1", [](auto& c) { return c.ConfLogSink.LogSinkQueueSize; }, 1000},
      {"logsink_queue_size=1", [](auto& c) { return c.ConfLogSink.LogSinkQueueSize; }, 1},
      {"profile_zip_queue_size=0", [](auto& c) { return c.ConfTrace.TraceZipQueueSize; }, 1000},
      {"profile_zip_queue_size=1048577", [](auto& c) { return c.ConfTrace.TraceZipQueueSize; },
       1000},
      {"profile_zip_queue_size=1048576", [](auto& c) { return c.ConfTrace.TraceZipQueueSize; },
       1048576},
      {"trace_txsplit_queue_size=-7", [](auto& c) { return c.ConfTrace.TraceTxSplitQueueSize; },
       1000},
      {"otel_trace_queue_size=0", [](auto& c) { return c.ConfOtel.OtelTraceQueueSize; }, 5000},
      {"otel_metric_queue_size=-1", [](auto& c) { return c.ConfOtel.OtelMetricQueueSize; }, 5000},
      {"otel_log_queue_size=2000000", [](auto& c) { return c.ConfOtel.OtelLogQueueSize; }, 5000},
      {"otel_log_queue_size=2", [](auto& c) { return c.ConfOtel.OtelLogQueueSize; }, 2},
      {"otel_span_collector_max=0", [](auto& c) { return c.ConfOtel.OtelSpanCollectorMax; },
       100000},
      {"otel_queue_max_bytes=1000", [](auto& c) { return c.ConfOtel.OtelQueueMaxBytes; }, 64 << 20},
      {"otel_queue_max_bytes=1048576", [](auto& c) { return c.ConfOtel.OtelQueueMaxBytes; },
       1 << 20},
      {"korvex.server.port=0", [](auto& c) { return c.KorvexPort; }, 6600},
      {"korvex.server.port=70000", [](auto& c) { return c.KorvexPort; }, 6600},
      // A socket would take the low 16 bits: 99999999 binds 57599, -1 65535.
      {"net_udp_port=99999999", [](auto& c) { return c.NetUdpPort; }, 6600},
      {"net_udp_port=65536", [](auto& c) { return c.NetUdpPort; }, 6600},
      {"net_udp_port=65535", [](auto& c) { return c.NetUdpPort; }, 65535},
      {"net_udp_port=1", [](auto& c) { return c.NetUdpPort; }, 1},
      {"net_ipc_port=70000", [](auto& c) { return c.ConfFowarder.NetIPCPort; }, 6600},
      {"net_ipc_port=-1", [](auto& c) { return c.ConfFowarder.NetIPCPort; }, 6600},
      {"net_ipc_port=0", [](auto& c) { return c.ConfFowarder.NetIPCPort; }, 6600},
      {"net_udp_port=7000", [](auto& c) { return c.ConfFowarder.NetIPCPort; }, 7000},
      {"net_udp_port=7000\nnet_ipc_port=70000", [](auto& c) { return c.ConfFowarder.NetIPCPort; },
       7000},
      {"net_udp_port=99999999", [](auto& c) { return c.ConfFowarder.NetIPCPort; }, 6600},
      {"otel_grpc_server_port=70000", [](auto& c) { return c.ConfOtel.OtelGrpcServerPort; }, 6600},
      {"net_ipc_port=70000", [](auto& c) { return c.ConfOtel.OtelGrpcServerPort; }, 6600},
      {"net_ipc_port=4317", [](auto& c) { return c.ConfOtel.OtelGrpcServerPort; }, 4317},
      {"master_agent_port=70000", [](auto& c) { return c.MasterAgentPort; }, 6600},
      {"master_agent_port=-1", [](auto& c) { return c.MasterAgentPort; }, 6600},
      {"telegraf_tcp_port=0", [](auto& c) { return c.TelegrafTcpPort; }, 6600},
      {"telegraf_tcp_port=8094", [](auto& c) { return c.TelegrafTcpPort; }, 8094},
      {"cypher_level=64", [](auto& c) { return c.CypherLevel; }, 128},
      {"cypher_level=136", [](auto& c) { return c.CypherLevel; }, 128},
      {"cypher_level=7", [](auto& c) { return c.CypherLevel; }, 128},
      {"cypher_level=-128", [](auto& c) { return c.CypherLevel; }, 128},
      {"cypher_level=0", [](auto& c) { return c.CypherLevel; }, 0},
      {"cypher_level=256", [](auto& c) { return c.CypherLevel; }, 256},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so the trace is what names the failing row.
    SCOPED_TRACE(c.line);
    // The joined string is a temporary that lives until the whole expression ends, so the pointer
    // from c_str() stays valid during Load, and the loaded record is read within the same
    // expression.
    EXPECT_EQ(c.field(*Load((std::string(c.line) + "\n").c_str())), c.want);
  }
}

// In the table the refused levels give 128, which is the default and also the current level, so
// those rows cannot tell the two rules apart. Starting from 256 does: falling back to the default
// would show 128 here.
TEST_F(KeysTest, UnknownCypherLevelKeepsTheCurrentOne) {
  EXPECT_EQ(Load("cypher_level=256\n")->CypherLevel, 256);
  // The passes build on one another: 256 has to survive four refused levels in a row, with no
  // fresh Load between them.
  for (const char* level : {"64", "136", "7", "-1"}) {
    SCOPED_TRACE(level);
    // The modification time is set ten seconds ahead so that the file counts as changed; a reload
    // step does nothing for an unchanged file.
    WriteConf(std::string("cypher_level=") + level + "\n",
              fs::file_time_type::clock::now() + std::chrono::seconds(10));
    // Passing true makes the check happen now. With false, a check that comes within three seconds
    // of the last one is skipped and the new text would not be read.
    internal::ReloadStep(true);
    // The record is fetched again because a snapshot taken before a reload keeps its old values.
    EXPECT_EQ(GetConfig()->CypherLevel, 256);
  }
}

}  // namespace
}  // namespace korvex::agent::config
