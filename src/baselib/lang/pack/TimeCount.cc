#include "baselib/lang/pack/TimeCount.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvex::baselib::lang::pack {

namespace {

// Int key (4 bytes) and three decimals (a byte each at the least).
constexpr int64_t MIN_ENTRY_BYTES = 7;
// Room for this many entries at first; a larger map grows as it is read.
constexpr int64_t MAX_INITIAL_CAPACITY = 1024;

}  // namespace

void TimeCount::Add(int32_t time, bool isError) {
  detail::AddTo(Count, 1);
  detail::AddTo(Time, int64_t{time});
  if (isError) detail::AddTo(Error, 1);
}

void TimeCount::Merge(const TimeCount& other) {
  detail::AddTo(Count, other.Count);
  detail::AddTo(Error, other.Error);
  detail::AddTo(Time, other.Time);
}

void TimeCount::Write(io::DataOutputX& out) const {
  out.WriteDecimal(Count).WriteDecimal(Error).WriteDecimal(Time);
}

TimeCount& TimeCount::Read(io::DataInputX& in) {
  Count = static_cast<int32_t>(in.ReadDecimal());
  Error = static_cast<int32_t>(in.ReadDecimal());
  Time = in.ReadDecimal();
  return *this;
}

namespace detail {

void WriteTimeCountMap(io::DataOutputX& out, const TimeCountMap* map) {
  if (map == nullptr) {
    out.WriteDecimal(0);
    return;
  }
  static const TimeCount kZero;
  map->Visit([&](int64_t count) { out.WriteDecimal(count); },
             [&](const auto& e) {
               out.WriteInt(e.GetKey());
               const auto& v = e.GetValue();
               (v != nullptr ? *v : kZero).Write(out);
             });
}

std::unique_ptr<TimeCountMap> ReadTimeCountMap(io::DataInputX& in) {
  const int64_t n = in.ReadDecimal();
  if (n <= 0) return nullptr;
  (void)in.CheckedCount(n, MIN_ENTRY_BYTES);
  auto map = std::make_unique<TimeCountMap>(std::min(n, MAX_INITIAL_CAPACITY), 1.0f);
  for (int64_t i = 0; i < n; i++) {
    const int32_t key = in.ReadInt();
    auto tc = std::make_shared<TimeCount>();
    tc->Read(in);
    (void)map->Put(key, std::move(tc));
  }
  return map;
}

void MergeTimeCountMap(std::unique_ptr<TimeCountMap>& own, const TimeCountMap* other) {
  if (other == nullptr || other->Size() == 0) return;
  if (own == nullptr) own = std::make_unique<TimeCountMap>(other->Size(), 1.0f);
  // Keys first, so that no two map locks are held at once (own may be other).
  for (const int32_t key : other->KeyArray()) {
    const auto theirs = other->Get(key);
    if (!theirs.HasValue() || theirs.Get() == nullptr) continue;
    const auto mine = own->Get(key);
    if (mine.HasValue() && mine.Get() != nullptr) {
      mine.Get()->Merge(*theirs.Get());
    } else {
      (void)own->Put(key, theirs.Get()->Copy());
    }
  }
}

namespace {

// a / b truncating toward zero, wrapping where int64 division would trap (INT64_MIN / -1).
int64_t DivTrunc(int64_t a, int64_t b) {
  if (b == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(a));
  return a / b;
}

}  // namespace

double Deviation(int32_t count, int64_t sum, int64_t sqr_sum) {
  if (count == 0) return 0;
  const int64_t avg = DivTrunc(sum, count);
  // sqr_sum - 2*avg*sum + count*avg*avg, wrapping like the int64 arithmetic it stands for.
  const auto uavg = static_cast<uint64_t>(avg);
  const uint64_t num = static_cast<uint64_t>(sqr_sum) - 2 * uavg * static_cast<uint64_t>(sum) +
                       static_cast<uint64_t>(static_cast<int64_t>(count)) * uavg * uavg;
  const int64_t variance = DivTrunc(static_cast<int64_t>(num), count);
  if (variance < 0) return 0;
  return std::sqrt(static_cast<double>(variance));
}

}  // namespace detail

}  // namespace korvex::baselib::lang::pack
