/*
 * Sorts elapsed times into 120 buckets whose width doubles from band to band, and carries the
 * counts of each bucket as 16-bit pairs. HitMapIndex picks the bucket and HitMapTime gives its
 * lower edge, so band limits and widths must agree in both.
 */
#include "baselib/lang/pack/HitMapPack1.h"

namespace korvex::baselib::lang::pack {

namespace {
constexpr uint8_t FORMAT_MARK = 1;
}  // namespace

int32_t HitMapIndex(int64_t ms) {
  // A negative elapsed time comes from a clock step; it never leaves buckets 0 to 119.
  if (ms <= -10000) return HITMAP_LENGTH - 1;
  if (ms < 0) return 0;
  if (ms < 5000) return static_cast<int32_t>(ms / 125);
  // For 7300 ms this gives 40 + 2300 / 250 = 49, the division rounding down.
  if (ms < 10000) return static_cast<int32_t>(40 + (ms - 5000) / 250);
  if (ms < 20000) return static_cast<int32_t>(60 + (ms - 10000) / 500);
  if (ms < 40000) return static_cast<int32_t>(80 + (ms - 20000) / 1000);
  if (ms < 80000) return static_cast<int32_t>(100 + (ms - 40000) / 2000);
  return HITMAP_LENGTH - 1;
}

int64_t HitMapTime(int32_t bucket) {
  const int64_t b = bucket;
  if (b < 40) return b * 125;
  // This is 5000 + (b - 40) * 250 multiplied out: bucket 49 gives 12250 - 5000 = 7250.
  if (b < 60) return b * 250 - 5000;
  if (b < 80) return b * 500 - 20000;
  if (b < 100) return b * 1000 - 60000;
  if (b < 120) return b * 2000 - 160000;
  return 80000;
}

void HitMapPack1::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteByte(FORMAT_MARK);
  for (size_t i = 0; i < Hit.size(); ++i) {
    out.WriteShort(static_cast<int16_t>(Hit[i])).WriteShort(static_cast<int16_t>(Error[i]));
  }
}

void HitMapPack1::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  if (in.ReadByte() != FORMAT_MARK) return;
  // The counts gather in local arrays and replace the members only after the last one is read, so
  // a read that throws halfway changes neither.
  std::array<int32_t, HITMAP_LENGTH> hit{};
  std::array<int32_t, HITMAP_LENGTH> error{};
  for (size_t i = 0; i < hit.size(); ++i) {
    hit[i] = in.ReadUShort();
    error[i] = in.ReadUShort();
  }
  Hit = hit;
  Error = error;
}

}  // namespace korvex::baselib::lang::pack
