#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "baselib/util/hll/RegisterSet.h"

namespace korvex::baselib::util::hll {

/// 32-bit Murmur-style hash of a 64-bit value.
uint32_t MurmurHashLong(uint64_t data);
/// MurmurHashLong of o widened with zeros.
uint32_t MurmurHash(uint32_t o);
/// The bias constant alpha times m squared.
double getAlphaMM(uint32_t p, int64_t m);

/// HyperLogLog cardinality estimator over 2^log2m registers. No lock: a caller sharing one between
/// threads locks around it.
class HyperLogLog {
 public:
  HyperLogLog(uint32_t log2m, std::unique_ptr<RegisterSet> registerSet);

  /// True when a register grew.
  bool OfferLong(uint64_t o);
  bool Offer(uint32_t o);
  bool offerHashed(uint32_t x);
  bool offerHashedLong(uint64_t x);

  uint64_t Cardinality() const;
  /// Bytes of register words.
  int64_t Sizeof() const;
  /// log2m (4 bytes), word count (4 bytes), then every word (4 bytes each), big-endian.
  std::vector<uint8_t> GetBytes() const;
  /// Merges the other's registers into this one; estimators of different sizes raise
  /// "AddAll Cannot merge estimators of different sizes" and leave both unchanged.
  void AddAll(const HyperLogLog& other);
  /// A new estimator holding this one merged with all of `others`; this one is unchanged.
  std::unique_ptr<HyperLogLog> Merge(std::span<const HyperLogLog* const> others) const;

  uint32_t Log2m() const { return log2m_; }
  const RegisterSet& Registers() const { return *registerSet_; }

 private:
  std::unique_ptr<RegisterSet> registerSet_;
  uint32_t log2m_;
  double alphaMM_;
};

/// Null when log2m > 30, before any register storage is made.
std::unique_ptr<HyperLogLog> NewHyperLogLogInt(uint32_t log2m);
/// Null when log2m > 30 or registerSet is absent.
std::unique_ptr<HyperLogLog> NewHyperLogLog(uint32_t log2m,
                                            std::unique_ptr<RegisterSet> registerSet);
/// 2^10 registers.
std::unique_ptr<HyperLogLog> NewHyperLogLogDefault();

}  // namespace korvex::baselib::util::hll
