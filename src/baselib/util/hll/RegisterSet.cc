/*
 * Stores 5-bit counters six to a word and keeps the larger value on update and merge. Set, Get and
 * UpdateIfGreater go through Word, which turns a position into a word index and raises Error
 * beyond the vector; the slot within the word is then 5 * (position % 6). Merge walks whole words
 * instead, after comparing the two lengths.
 */
#include "baselib/util/hll/RegisterSet.h"

#include <algorithm>
#include <string>

#include "error/Error.h"

namespace korvex::baselib::util::hll {
namespace {

constexpr uint32_t kRegisterMask = 0x1F;

int64_t CheckedCount(int64_t count) {
  if (count < 0) throw Error("negative register count: " + std::to_string(count));
  return count;
}

}  // namespace

// Members are initialised in declaration order, so CheckedCount raises on a negative count before
// a size is computed or memory taken, and M can read Size.
RegisterSet::RegisterSet(int64_t count)
    : Count(CheckedCount(count)), Size(getSizeForCount(count)), M(static_cast<size_t>(Size), 0) {}

// Words that `initial` does not cover stay 0.
RegisterSet::RegisterSet(int64_t count, std::span<const uint32_t> initial) : RegisterSet(count) {
  std::copy_n(initial.begin(), std::min(initial.size(), M.size()), M.begin());
}

int64_t RegisterSet::getSizeForCount(int64_t count) {
  const int64_t w = count / 6;
  int64_t words = w == 0 ? 1 : (w % 32 == 0 ? w : w + 1);
  // The rule above leaves the last registers without a word when count is not a multiple of 6
  // and count/6 is a multiple of 32 (193 registers in 32 words); no power of two hits that.
  words = std::max(words, (count + 5) / 6);
  return words;
}

// The limit is the words, not Count: with 16 registers in three words, 17 passes and 18 raises.
size_t RegisterSet::Word(uint32_t position) const {
  const size_t b = position / 6;
  if (b >= M.size()) {
    throw Error("register " + std::to_string(position) + " beyond " + std::to_string(M.size()) +
                " words");
  }
  return b;
}

void RegisterSet::Set(uint32_t position, uint32_t value) {
  const size_t b = Word(position);
  const uint32_t shift = 5 * (position % 6);
  M[b] = (M[b] & ~(kRegisterMask << shift)) | (value << shift);
}

uint32_t RegisterSet::Get(uint32_t position) const {
  return (M[Word(position)] >> (5 * (position % 6))) & kRegisterMask;
}

bool RegisterSet::UpdateIfGreater(uint32_t position, uint32_t value) {
  const size_t b = Word(position);
  const uint32_t shift = 5 * (position % 6);
  const uint32_t mask = kRegisterMask << shift;
  // Both sides stay shifted by the same amount, which keeps their order. The candidate is 64 bits
  // wide so that a large value is not cut before the comparison: 128 << 25 would be 0 in 32 bits.
  const uint64_t current = M[b] & mask;
  const uint64_t candidate = uint64_t{value} << shift;
  if (current >= candidate) return false;
  M[b] = static_cast<uint32_t>((M[b] & ~mask) | candidate);
  return true;
}

void RegisterSet::Merge(const RegisterSet& other) {
  // Checked before any word changes, so a refused merge leaves this set as it was. A longer
  // `other` is accepted and its extra words are not read.
  if (other.M.size() < M.size()) {
    throw Error("cannot merge " + std::to_string(other.M.size()) + " register words into " +
                std::to_string(M.size()));
  }
  for (size_t b = 0; b < M.size(); ++b) {
    uint32_t merged = 0;
    for (uint32_t j = 0; j < 6; ++j) {
      const uint32_t mask = kRegisterMask << (5 * j);
      merged |= std::max(M[b] & mask, other.M[b] & mask);
    }
    M[b] = merged;
  }
}

std::unique_ptr<RegisterSet> NewRegisterSet(int64_t count) {
  return std::make_unique<RegisterSet>(count);
}

std::unique_ptr<RegisterSet> NewRegisterSetInit(int64_t count, std::span<const uint32_t> initial) {
  return std::make_unique<RegisterSet>(count, initial);
}

}  // namespace korvex::baselib::util::hll
