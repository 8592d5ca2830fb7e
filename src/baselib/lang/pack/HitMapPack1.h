#pragma once

#include <array>
#include <cstdint>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// The response-time bucket of an elapsed time in milliseconds: 125 ms steps up to 5 s, then
/// 250 ms to 10 s, 500 ms to 20 s, 1 s to 40 s, 2 s to 80 s; later times in the last bucket.
/// Always within 0 to 119.
int32_t HitMapIndex(int64_t ms);
/// The lower bound of a bucket in milliseconds; 80000 from bucket 120 on.
int64_t HitMapTime(int32_t bucket);

/// Type 0x1501: the response-time distribution of one period. Body: the format mark 1, then for
/// each of the 120 buckets in turn its Hit count and its Error count as int16 (the low 16 bits).
class HitMapPack1 final : public AbstractPack {
 public:
  int16_t GetPackType() const override { return PACK_HITMAP_1; }
  void Write(io::DataOutputX& out) override;
  /// Only the mark 1 is followed by the counts, read as unsigned 16-bit numbers; any other mark
  /// ends the body and leaves the counts as they were.
  void Read(io::DataInputX& in) override;

  /// One hit in the bucket of `elapsed`, and one error there too when `isError`.
  void Add(int64_t elapsed, bool isError) {
    const int32_t i = HitMapIndex(elapsed);
    ++Hit[static_cast<size_t>(i)];
    if (isError) ++Error[static_cast<size_t>(i)];
  }

  std::array<int32_t, HITMAP_LENGTH> Hit{};
  std::array<int32_t, HITMAP_LENGTH> Error{};
};

}  // namespace korvex::baselib::lang::pack
