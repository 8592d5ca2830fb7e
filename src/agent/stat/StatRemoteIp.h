#pragma once

#include <cstdint>
#include <memory>

#include "agent/stat/StatTable.h"
#include "baselib/lang/pack/StatRemoteIpPack.h"
#include "baselib/lang/pack/StatUserAgentPack.h"
#include "baselib/util/hmap/IntIntLinkedMap.h"

namespace korvex::agent::stat {

/// A table that is its own pack: per int32 key, the transactions of the period, refusing new
/// keys once the pack's table is full. TableOf(pack) names the pack's table.
template <class Pack, korvex::baselib::util::hmap::IntIntLinkedMap& (*TableOf)(Pack&)>
class CountPackTable : public StatTable {
 public:
  void Send(int64_t now, PackSink& sink) final {
    auto old = pack_.Take([] { return std::make_unique<Holder>(); });
    if (old == nullptr) return;
    old->pack->Time = now;
    (void)sink.Send(std::move(old->pack));  // a full send queue refuses it
  }
  void Clear() final { pack_.Clear(); }
  int64_t Size() { return pack_.Size(); }

 protected:
  CountPackTable() : pack_(std::make_unique<Holder>()) {}
  void Inc(int32_t key) {
    if (key == 0) return;
    pack_.With([&](Holder& h) { (void)TableOf(*h.pack).AddNoOver(key, 1); });
  }

 private:
  // The pack as the map that PeriodMap swaps.
  struct Holder {
    std::shared_ptr<Pack> pack = std::make_shared<Pack>();
    int64_t Size() { return TableOf(*pack).Size(); }
    void Clear() { TableOf(*pack).Clear(); }
  };
  PeriodMap<Holder> pack_;
};

inline korvex::baselib::util::hmap::IntIntLinkedMap& IpTableOf(
    korvex::baselib::lang::pack::StatRemoteIpPack& p) {
  return p.IpTable;
}
inline korvex::baselib::util::hmap::IntIntLinkedMap& UserAgentsOf(
    korvex::baselib::lang::pack::StatUserAgentPack& p) {
  return p.UserAgents;
}

/// Transactions per client IPv4 address (at most 10000 addresses).
class StatRemoteIp final
    : public CountPackTable<korvex::baselib::lang::pack::StatRemoteIpPack, &IpTableOf> {
 public:
  void IncRemoteIp(int32_t ip) { Inc(ip); }
};

/// Transactions per user-agent hash (at most 500 agents).
class StatUserAgent final
    : public CountPackTable<korvex::baselib::lang::pack::StatUserAgentPack, &UserAgentsOf> {
 public:
  void IncUserAgent(int32_t userAgent) { Inc(userAgent); }
};

}  // namespace korvex::agent::stat
