#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/data/PackSink.h"

namespace korvex::agent::stat {

using PackSink = korvex::agent::data::PackSink;

/// One statistics table as the timing sender sees it.
class StatTable {
 public:
  virtual ~StatTable() = default;
  /// Turns the period's rows into the table's packs stamped `now` and sends them. Rows added
  /// from the moment the table is taken count in the next period. An empty table sends nothing.
  virtual void Send(int64_t now, PackSink& sink) = 0;
  /// Drops the period's rows without sending.
  virtual void Clear() = 0;
};

/// The map of the current period behind one lock. Feeders find and change rows under the lock;
/// the sender swaps in a fresh map under the same lock and walks the old one alone, so a row is
/// never changed while it is written and no row that arrives during a send is lost.
template <class Map>
class PeriodMap {
 public:
  explicit PeriodMap(std::unique_ptr<Map> map) : map_(std::move(map)) {}

  /// fn(map) under the lock; its result.
  template <class Fn>
  decltype(auto) With(Fn&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(*map_);
  }

  /// The period's map, replaced by fresh(); null (and nothing made) when it holds nothing.
  template <class Fresh>
  std::unique_ptr<Map> Take(Fresh&& fresh) {
    if (Size() == 0) return nullptr;
    auto next = std::forward<Fresh>(fresh)();
    std::lock_guard lock(mu_);
    return std::exchange(map_, std::move(next));
  }

  void Clear() {
    std::lock_guard lock(mu_);
    map_->Clear();
  }
  /// Rows of the current period.
  int64_t Size() {
    std::lock_guard lock(mu_);
    return map_->Size();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Map> map_;  // guarded by mu_
};

/// upper in the high 32 bits, lower as unsigned in the low.
inline int64_t PairKey(int32_t upper, int32_t lower) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(upper)) << 32) |
                              static_cast<uint32_t>(lower));
}
inline int32_t UpperHalf(int64_t key) { return static_cast<int32_t>(key >> 32); }
inline int32_t LowerHalf(int64_t key) { return static_cast<int32_t>(key); }

/// True when a table of `size` rows takes no new key under `limit` (0 or less: no limit).
inline bool AtLimit(int64_t size, int64_t limit) { return limit > 0 && size >= limit; }

}  // namespace korvex::agent::stat
