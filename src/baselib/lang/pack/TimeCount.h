#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/util/hmap/IntKeyMap.h"

namespace korvex::baselib::lang::pack {

/// Count, errors and summed time of one key in a statistics period.
/// Wire form: decimal Count, decimal Error, decimal Time.
struct TimeCount {
  void Add(int32_t time, bool isError);
  void Merge(const TimeCount& other);
  std::shared_ptr<TimeCount> Copy() const { return std::make_shared<TimeCount>(*this); }
  void Write(io::DataOutputX& out) const;
  TimeCount& Read(io::DataInputX& in);

  int32_t Count = 0;
  int32_t Error = 0;
  int64_t Time = 0;
};

/// Per-target counts of a service record (SQL by statement, calls by URL).
using TimeCountMap = korvex::baselib::util::hmap::IntKeyMap<TimeCount>;

namespace detail {

// a += b, wrapping as the collector's counters do (defined behaviour through unsigned arithmetic).
template <class T>
void AddTo(T& a, T b) {
  using U = std::make_unsigned_t<T>;
  a = static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

// Null: decimal 0. Set: decimal entry count, then per entry int32 key and the TimeCount form, in
// walk order; count and entries come from one locked walk.
void WriteTimeCountMap(io::DataOutputX& out, const TimeCountMap* map);
// A count of 0 or less gives null; a count the bytes left cannot hold raises before anything is
// allocated.
std::unique_ptr<TimeCountMap> ReadTimeCountMap(io::DataInputX& in);
// Adds each entry of `other` to the same key of `own` or puts a copy; a null `own` becomes a new
// map when `other` has entries.
void MergeTimeCountMap(std::unique_ptr<TimeCountMap>& own, const TimeCountMap* other);

// The standard deviation from count, sum and sum of squares in truncating int64 arithmetic; 0
// for no count or a negative variance.
double Deviation(int32_t count, int64_t sum, int64_t sqr_sum);

}  // namespace detail

}  // namespace korvex::baselib::lang::pack
