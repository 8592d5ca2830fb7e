/*
 * Sums the outgoing HTTP calls of a period per URL hash, host and port. AddHttpcTime finds or
 * creates the target's record and updates it in one step under the table's lock, and Send hands
 * the table to SendPeriod together with NewMap, which makes the next period's map. The limit is
 * atomic because Run stores a new value without taking that lock.
 */
#include "agent/stat/StatHttpc.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "agent/config/config.h"
#include "agent/stat/records.h"
#include "baselib/lang/pack/StatHttpcPack.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::stat {

namespace pack = korvex::baselib::lang::pack;
namespace hmap = korvex::baselib::util::hmap;
namespace logutil = korvex::util::logutil;

bool HTTPC::Equals(const hmap::LinkedKey* other) const {
  bool same = false;
  logutil::Guard("KX521", "StatHttpc.Equals Recover ", [&] {
    const auto* o = hmap::SameTypeKey<HTTPC>(other);
    // The null test has to come first, since the field comparisons read through o.
    same = o != nullptr && url == o->url && host == o->host && port == o->port;
  });
  return same;
}

std::string HTTPC::ToString() const {
  return "HTTPC [url=" + std::to_string(url) + ", host=" + std::to_string(host) +
         ", port=" + std::to_string(port) + "]";
}

StatHttpc::StatHttpc()
    : table_(NewMap()), limit_(korvex::agent::config::GetConfig()->ConfStat.StatHttpcMaxCount) {}

std::unique_ptr<StatHttpc::Map> StatHttpc::NewMap() { return std::make_unique<Map>(101, 0.75f); }

void StatHttpc::Run() {
  limit_.store(korvex::agent::config::GetConfig()->ConfStat.StatHttpcMaxCount);
}

void StatHttpc::AddHttpcTime(int32_t serviceUrlHash, int32_t httpcUrlHash, int32_t httpcHost,
                             int32_t httpcPort, int32_t time, bool isErr) {
  if (httpcUrlHash == 0) return;
  logutil::Guard("KX521", "StatHttpc.AddHttpcTime Error", [&] {
    table_.With([&](Map& m) {
      const HTTPC key(httpcUrlHash, httpcHost, httpcPort);
      std::shared_ptr<Rec> r = m.Get(key).Get();
      if (r == nullptr) {
        // Checked only after the lookup has failed, so known targets go on counting in a full
        // table. With a limit of 2, a third target is dropped.
        if (AtLimit(m.Size(), limit_.load(std::memory_order_relaxed))) return;
        r = std::make_shared<Rec>();
        r->SetUrlHostPort(httpcUrlHash, httpcHost, httpcPort);
        // Starts at the largest int32 so that the first call sets the minimum: 20 and then 8 leave
        // 8.
        r->TimeMin = std::numeric_limits<int32_t>::max();
        (void)m.Put(std::make_shared<HTTPC>(key), r);
      }
      detail::AddTime(*r, time, isErr, serviceUrlHash);
    });
  });
}

void StatHttpc::Send(int64_t now, PackSink& sink) {
  logutil::Guard("KX522", "StatHttpc.Send Error", [&] {
    detail::SendPeriod<pack::StatHttpcPack>(table_, &NewMap, now, sink, [](auto&) {});
  });
}

}  // namespace korvex::agent::stat
