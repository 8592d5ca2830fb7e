#pragma once

#include <array>

#include "agent/stat/StatError.h"
#include "agent/stat/StatGeneral.h"
#include "agent/stat/StatHttpc.h"
#include "agent/stat/StatRemoteIp.h"
#include "agent/stat/StatSql.h"
#include "agent/stat/StatTable.h"
#include "agent/stat/StatTranx.h"

namespace korvex::agent::stat {

/// Every statistics table of one agent. The limits come from the configuration in force when
/// the tables are made; error snaps and texts go to `sink`.
struct Stats {
  explicit Stats(PackSink& sink = korvex::agent::data::DefaultPackSink()) : Error(sink) {}

  /// The tables in the order the timing sender sends and clears them.
  std::array<StatTable*, 13> InSendOrder() {
    return {&Tranx, &Domain,   &MtCaller,    &Login,     &Referer, &Sql,    &Httpc,
            &Error, &RemoteIp, &RemoteIPURL, &UserAgent, &Status,  &Gateway};
  }

  StatTranx Tranx;
  StatTranxDomain Domain;
  StatTranxMtCaller MtCaller;
  StatTranxLogin Login;
  StatTranxReferer Referer;
  StatSql Sql;
  StatHttpc Httpc;
  StatError Error;
  StatRemoteIp RemoteIp;
  StatRemoteIPURL RemoteIPURL;
  StatUserAgent UserAgent;
  StatTranxStatus Status;
  StatTranxGateway Gateway;
};

}  // namespace korvex::agent::stat
