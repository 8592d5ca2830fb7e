#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/counter/meter/MeterActiveX.h"
#include "agent/counter/meter/MeterConnPool.h"
#include "agent/counter/meter/MeterHTTPC.h"
#include "agent/counter/meter/MeterSQL.h"
#include "agent/counter/meter/MeterService.h"
#include "agent/data/PackSink.h"
#include "agent/kube/NodeState.h"
#include "agent/trace/TraceContextManager.h"
#include "baselib/util/hll/HyperLogLog.h"
#include "baselib/util/sync/Channel.h"
#include "extension/extension.h"
#include "util/sys/osinfo/Host.h"

namespace korvex::agent::counter {

/// The agent's identity as the counter tasks read it.
struct Identity {
  int64_t Pcode = 0;
  int32_t Oid = 0;
  std::string Oname;
  int32_t Ip = 0;
  std::string MeterIP;  // the machine's product UUID
};

/// What the counter tasks reach outside themselves; the agent's is DefaultTaskContext(), tests
/// give a recording sink, fixture trees and their own identity.
struct TaskContext {
  korvex::agent::data::PackSink* Sink = nullptr;
  std::function<Identity()> GetIdentity;
  /// Where the host readers read: /proc under HOST_PROC.
  korvex::util::sys::osinfo::Host Proc;
  /// Where the disk and process probes read: the agent's own /proc.
  korvex::util::sys::osinfo::Host Os;
  int32_t SelfPid = 0;
  /// Takes the agent's own CPU percent and resident KiB.
  std::function<void(float cpu, int64_t mem_kib)> SelfMeter;
  korvex::agent::kube::NodeState* Node = nullptr;
  /// The agent home, whose mount's used percent is the Disk figure.
  std::function<std::string()> Home;

  korvex::agent::counter::meter::MeterService* Service = nullptr;
  korvex::agent::counter::meter::MeterHTTPC* Httpc = nullptr;
  korvex::agent::counter::meter::MeterSQL* Sql = nullptr;
  /// The active-transaction meter of the cycle, shared by the tasks that read it.
  std::shared_ptr<korvex::agent::counter::meter::MeterActiveX> Active;
  /// The users seen within the think time; null when none is kept.
  std::function<std::unique_ptr<korvex::baselib::util::hll::HyperLogLog>()> RealtimeUsers;
  std::function<void(int64_t wClientId)> AddActiveUser;
  /// The running transactions, and the end of one judged lost (by its profile sequence).
  korvex::agent::trace::TraceContextManager* Contexts = nullptr;
  std::function<void(int64_t profileSeq)> RemoveLost;
  /// Starts the process's active-stack requester; none in tests.
  std::function<void()> StartStackRequester;

  /// The applications' active-statistics answers, and the queries that ask every application for
  /// them and for its DB pools, whose answers reach ConnPool.
  korvex::baselib::util::sync::Channel<korvex::extension::ActiveStats>* ActiveStats = nullptr;
  std::function<void()> QueryActiveStats;
  std::function<void()> QueryDbConnPool;
  korvex::agent::counter::meter::MeterConnPool* ConnPool = nullptr;
  /// Sends the app-context statistics of the cycle at `time`.
  std::function<void(int64_t time)> AppCtxProcess;
};

/// The agent's context: the send pipeline, the security master, /proc, the cluster client.
TaskContext DefaultTaskContext();

}  // namespace korvex::agent::counter
