#include "agent/active/active.h"

namespace korvex::agent::active {

std::shared_ptr<korvex::baselib::lang::value::MapValue> GetActiveTxList() {
  auto out = korvex::baselib::lang::value::NewMapValue();
  for (const char* key : {"time", "tx_hash", "tx_name", "profile", "ip", "userid", "wclientId",
                          "elapsed", "cputime", "malloc", "sqlCount", "sqlTime", "httpcCount",
                          "httpcTime", "threadId", "act_dbc", "act_sql", "act_httpc"}) {
    (void)out->NewList(key);
  }
  return out;
}

}  // namespace korvex::agent::active
