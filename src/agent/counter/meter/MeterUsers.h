#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "baselib/util/hll/HyperLogLog.h"
#include "baselib/util/hmap/LongLongLinkedMap.h"

namespace korvex::agent::counter::meter {

// Users remembered at once; a new one beyond evicts the head of the order.
inline constexpr int64_t USERS_MAX = 7000;

/// When each end user (a transaction's client id) was last seen, on the agent clock with the
/// server-time correction; once per counter cycle the users seen within
/// realtime_user_thinktime_max become a HyperLogLog estimate.
class MeterUsers {
 public:
  MeterUsers();
  MeterUsers(const MeterUsers&) = delete;
  MeterUsers& operator=(const MeterUsers&) = delete;

  /// A transaction start: the user moves to the end of the order. Nothing for id 0 or with
  /// realtime_user_enabled off.
  void AddMeterUsers(int64_t wClientId);
  /// A running transaction's user: the time is renewed, the place in the order kept.
  void AddActiveMeterUsers(int64_t wClientId);
  /// Forgets the users older than the think time and estimates the others (2^10 registers).
  std::unique_ptr<korvex::baselib::util::hll::HyperLogLog> GetRealtimeUsers();
  void Clear() { users_->Clear(); }

 private:
  void Put(int64_t wClientId, bool last);

  // The table locks itself; mu_ keeps one prune-and-count pass at a time.
  std::mutex mu_;
  const std::unique_ptr<korvex::baselib::util::hmap::LongLongLinkedMap> users_;
};

}  // namespace korvex::agent::counter::meter
