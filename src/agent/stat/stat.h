#pragma once

#include "agent/stat/Stats.h"
#include "agent/stat/TimingSender.h"

// The process's statistics tables and their timing sender. The first accessor called makes
// every table (with the configuration then in force), registers the observers "StatTranx",
// "StatSql" and "StatHttpc", and starts the timing sender; none is ever destroyed.
namespace korvex::agent::stat {

Stats& GetStats();

StatTranx& GetInstanceStatTranx();
StatSql& GetInstanceStatSql();
StatHttpc& GetInstanceStatHttpc();
StatError& GetInstanceStatError();
StatRemoteIPURL& GetInstanceStatRemoteIPURL();
StatTranxDomain& GetInstanceStatTranxDomain();
StatTranxLogin& GetInstanceStatTranxLogin();
StatTranxReferer& GetInstanceStatTranxReferer();
StatTranxMtCaller& GetInstanceStatTranxMtCaller();
StatTranxStatus& GetInstanceStatTranxStatus();
StatTranxGateway& GetInstanceStatTranxGateway();
StatRemoteIp& GetInstanceStatRemoteIp();
StatUserAgent& GetInstanceStatUserAgent();

/// The process's timing sender, started by its first call.
TimingSender& GetInstanceTimingSender();

}  // namespace korvex::agent::stat
