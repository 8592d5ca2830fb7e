/*
 * Remembers when each client id was last seen and turns the recent ones into a HyperLogLog sketch.
 * Both Add calls go through Put and differ in whether a known id moves to the end of the eviction
 * order. GetRealtimeUsers walks the table, offers the recent ids to the sketch and removes the
 * others. The free functions forward to one process-wide instance.
 */
#include "agent/counter/meter/MeterUsers.h"

#include <vector>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "baselib/util/dateutil/dateutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::counter::meter {

namespace hll = korvex::baselib::util::hll;
namespace hmap = korvex::baselib::util::hmap;

MeterUsers::MeterUsers() : users_(std::make_unique<hmap::LongLongLinkedMap>(101, 0.75f)) {
  users_->SetMax(USERS_MAX);
}

void MeterUsers::Put(int64_t wClientId, bool last) {
  if (wClientId == 0 ||
      !korvex::agent::config::ReadConfig(
          [](const korvex::agent::config::Config& c) { return c.RealtimeUserEnabled; })) {
    return;
  }
  // mu_ is not taken here, so recording a user does not wait for a running count; the table's own
  // lock covers the update.
  const int64_t now = korvex::baselib::util::dateutil::Now();
  (void)(last ? users_->PutLast(wClientId, now) : users_->Put(wClientId, now));
}

void MeterUsers::AddMeterUsers(int64_t wClientId) { Put(wClientId, true); }

void MeterUsers::AddActiveMeterUsers(int64_t wClientId) { Put(wClientId, false); }

std::unique_ptr<hll::HyperLogLog> MeterUsers::GetRealtimeUsers() {
  std::lock_guard lock(mu_);
  const int64_t max = korvex::agent::config::GetConfig()->RealtimeUserThinktimeMax;
  const int64_t now = korvex::baselib::util::dateutil::Now();
  auto sketch = hll::NewHyperLogLogInt(10);
  if (users_->Size() == 0) return sketch;
  (void)korvex::util::logutil::Guard("KX411", " MeterUsers Recover", [&] {
    // Expired ids are collected first and removed after the walk, so this pass does not change the
    // table it is enumerating.
    std::vector<int64_t> gone;
    auto entries = users_->Entries();
    while (entries.HasMoreElements()) {
      auto e = entries.NextElement();
      if (!e.HasValue()) break;
      const int64_t id = e.Get()->GetKey();
      // The limit itself still counts: with max 1000, an age of 1000 ms is kept and 1001 ms is
      // dropped.
      if (now - e.Get()->GetValue() > max) {
        gone.push_back(id);
      } else {
        (void)sketch->OfferLong(static_cast<uint64_t>(id));
      }
    }
    for (int64_t id : gone) (void)users_->Remove(id);
  });
  return sketch;
}

MeterUsers& GetInstanceMeterUsers() {
  static MeterUsers* const instance = new MeterUsers();
  return *instance;
}

void AddMeterUsers(int64_t wClientId) { GetInstanceMeterUsers().AddMeterUsers(wClientId); }

void AddActiveMeterUsers(int64_t wClientId) {
  GetInstanceMeterUsers().AddActiveMeterUsers(wClientId);
}

std::unique_ptr<hll::HyperLogLog> GetRealtimeUsers() {
  return GetInstanceMeterUsers().GetRealtimeUsers();
}

}  // namespace korvex::agent::counter::meter
