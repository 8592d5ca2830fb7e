#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/counter/meter/internal.h"
#include "baselib/util/hmap/IntKeyLinkedMap.h"

namespace korvex::agent::counter::meter {

/// The shape of the SQL and HTTP-call meters: the totals of the reader's period in a bucket and,
/// per key, a bucket in a bounded table. Adds and swaps hold one short lock, so a bucket or table
/// once taken by the reader has no writer left.
template <class B>
class KeyedMeter {
 public:
  using Table = korvex::baselib::util::hmap::IntKeyLinkedMap<B>;

  KeyedMeter() : stat_(internal::NewKeyTable<B>()) {}
  KeyedMeter(const KeyedMeter&) = delete;
  KeyedMeter& operator=(const KeyedMeter&) = delete;

  /// The totals of the period; zeroed totals take their place.
  B GetBucketReset() {
    std::lock_guard lock(mu_);
    return std::exchange(bucket_, B{});
  }
  /// The per-key table of the period, for the reader to walk; an empty one takes its place.
  std::unique_ptr<Table> ResetStat() {
    auto fresh = internal::NewKeyTable<B>();
    std::lock_guard lock(mu_);
    return std::exchange(stat_, std::move(fresh));
  }
  /// Zeroed totals and an empty table.
  void Clear() {
    (void)GetBucketReset();
    (void)ResetStat();
  }

 protected:
  // One call: the totals, and the bucket of key when per_key.
  void AddCall(int32_t key, bool per_key, int32_t elapsed, bool err) {
    std::lock_guard lock(mu_);
    Count(bucket_, elapsed, err);
    if (per_key) Count(internal::Entry(*stat_, key), elapsed, err);
  }

  std::mutex mu_;
  B bucket_;                     // guarded by mu_
  std::unique_ptr<Table> stat_;  // guarded by mu_

 private:
  static void Count(B& b, int32_t elapsed, bool err) {
    b.Count++;
    b.Time += elapsed;
    if (err) b.Error++;
  }
};

}  // namespace korvex::agent::counter::meter
