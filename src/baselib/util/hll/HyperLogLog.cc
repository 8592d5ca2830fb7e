/*
 * Estimates how many distinct values were offered, keeping small registers instead of the values.
 * An offer hashes the value, takes the register index from the top log2m bits and a rank from the
 * leading zeros of the rest, and passes both to the register set. Cardinality computes the
 * estimate from all registers. AddAll and Merge combine estimators whose register sets have the
 * same size.
 */
#include "baselib/util/hll/HyperLogLog.h"

#include <bit>
#include <cmath>
#include <string>

#include "baselib/io/DataOutputX.h"
#include "error/Error.h"

namespace korvex::baselib::util::hll {
namespace {

constexpr uint32_t kMaxLog2m = 30;

// v + 0.5 (or v - 0.5 below 0) truncated toward zero, as an unsigned 64-bit integer.
uint64_t Round(double v) {
  const double r = std::trunc(v >= 0 ? v + 0.5 : v - 0.5);
  // Written as a negated test so that NaN gives 0 too.
  if (!(r >= 0)) return 0;
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

uint32_t CheckedLog2m(uint32_t log2m) {
  if (log2m > kMaxLog2m) throw Error("log2m above 30: " + std::to_string(log2m));
  return log2m;
}

// Estimate from the v registers still at zero, which must be more than none: m = 1024 and v = 512
// give 1024 * ln 2, about 710.
double linearCounting(int64_t m, double v) {
  return static_cast<double>(m) * std::log(static_cast<double>(m) / v);
}

}  // namespace

uint32_t MurmurHashLong(uint64_t data) {
  constexpr uint32_t m = 0x5bd1e995;
  uint32_t k = static_cast<uint32_t>(data) * m;
  k ^= k >> 24;
  uint32_t h = k * m;
  k = static_cast<uint32_t>(data >> 32) * m;
  k ^= k >> 24;
  h *= m;
  h ^= k * m;
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// Widening leaves the upper half zero, so Offer and OfferLong agree on the same 32-bit number.
uint32_t MurmurHash(uint32_t o) { return MurmurHashLong(o); }

double getAlphaMM(uint32_t p, int64_t m) {
  const double mm = static_cast<double>(m) * static_cast<double>(m);
  switch (p) {
    case 4:
      return 0.673 * mm;
    case 5:
      return 0.697 * mm;
    case 6:
      return 0.709 * mm;
    default:
      return (0.7213 / (1 + 1.079 / static_cast<double>(m))) * mm;
  }
}

// alphaMM_ is computed from the checked log2m_, so log2m_ must stay declared before it in the
// class.
HyperLogLog::HyperLogLog(uint32_t log2m, std::unique_ptr<RegisterSet> registerSet)
    : registerSet_(std::move(registerSet)),
      log2m_(CheckedLog2m(log2m)),
      alphaMM_(getAlphaMM(log2m_, int64_t{1} << log2m_)) {
  if (registerSet_ == nullptr) throw Error("estimator without registers");
}

bool HyperLogLog::OfferLong(uint64_t o) { return offerHashed(MurmurHashLong(o)); }

bool HyperLogLog::Offer(uint32_t o) { return offerHashed(MurmurHash(o)); }

// The top p bits choose the register; the set bit 1 << (p - 1) bounds the rank at 33 - p.
bool HyperLogLog::offerHashed(uint32_t x) {
  const uint32_t p = log2m_;
  // Shifting a 32-bit value by 32 is undefined, so p = 0 is handled apart and uses register 0.
  const uint32_t j = p == 0 ? 0 : x >> (32 - p);
  const uint32_t w = (x << p) | (p == 0 ? 0 : uint32_t{1} << (p - 1));
  // With p = 10, x = 0x00500000 gives j = 1 and w = 0x40000200; w + 1 has one leading zero, so the
  // rank is 2.
  const uint32_t r = static_cast<uint32_t>(std::countl_zero(w + 1)) + 1;
  return registerSet_->UpdateIfGreater(j, r);
}

bool HyperLogLog::offerHashedLong(uint64_t x) {
  const uint32_t p = log2m_;
  const uint64_t j = p == 0 ? 0 : x >> (64 - p);
  // As in offerHashed but with more bits to count: for p = 10, remaining bits that are all zero
  // give rank 55 instead of 23.
  const uint64_t w = (x << p) | (p == 0 ? 0 : uint64_t{1} << (p - 1));
  const uint32_t r = static_cast<uint32_t>(std::countl_zero(w + 1)) + 1;
  return registerSet_->UpdateIfGreater(static_cast<uint32_t>(j), r);
}

uint64_t HyperLogLog::Cardinality() const {
  double registerSum = 0;
  int64_t zeros = 0;
  const int64_t count = registerSet_->Count;
  for (int64_t j = 0; j < count; ++j) {
    const uint32_t v = registerSet_->Get(static_cast<uint32_t>(j));
    registerSum += 1.0 / static_cast<double>(uint64_t{1} << v);
    if (v == 0) ++zeros;
  }
  const double estimate = alphaMM_ * (1 / registerSum);
  // Small estimates go by the count of zero registers, and requiring one keeps the division
  // defined. With every register at zero the logarithm is 0, and so is the result.
  if (estimate <= 2.5 * static_cast<double>(count) && zeros > 0) {
    return Round(linearCounting(count, static_cast<double>(zeros)));
  }
  return Round(estimate);
}

int64_t HyperLogLog::Sizeof() const { return registerSet_->Size * 4; }

std::vector<uint8_t> HyperLogLog::GetBytes() const {
  io::DataOutputX out;
  // Two header integers of four bytes each, then four bytes for each register word.
  out.Reserve(8 + registerSet_->M.size() * 4);
  out.WriteInt(static_cast<int32_t>(log2m_));
  out.WriteInt(static_cast<int32_t>(registerSet_->Size));
  for (const uint32_t word : registerSet_->M) out.WriteInt(static_cast<int32_t>(word));
  return out.TakeByteArray();
}

void HyperLogLog::AddAll(const HyperLogLog& other) {
  if (Sizeof() != other.Sizeof()) {
    throw Error("AddAll Cannot merge estimators of different sizes");
  }
  registerSet_->Merge(*other.registerSet_);
}

// Merges into a new estimator, so neither this one nor the others change; a size mismatch throws
// from AddAll.
std::unique_ptr<HyperLogLog> HyperLogLog::Merge(std::span<const HyperLogLog* const> others) const {
  auto merged = NewHyperLogLog(log2m_, NewRegisterSet(registerSet_->Count));
  merged->AddAll(*this);
  for (const HyperLogLog* other : others) {
    if (other == nullptr) throw Error("cannot merge an absent estimator");
    merged->AddAll(*other);
  }
  return merged;
}

std::unique_ptr<HyperLogLog> NewHyperLogLogInt(uint32_t log2m) {
  // Checked before the shift below; the factories return null where the constructor would throw.
  if (log2m > kMaxLog2m) return nullptr;
  return NewHyperLogLog(log2m, NewRegisterSet(int64_t{1} << log2m));
}

std::unique_ptr<HyperLogLog> NewHyperLogLog(uint32_t log2m,
                                            std::unique_ptr<RegisterSet> registerSet) {
  if (log2m > kMaxLog2m || registerSet == nullptr) return nullptr;
  return std::make_unique<HyperLogLog>(log2m, std::move(registerSet));
}

std::unique_ptr<HyperLogLog> NewHyperLogLogDefault() { return NewHyperLogLogInt(10); }

}  // namespace korvex::baselib::util::hll
