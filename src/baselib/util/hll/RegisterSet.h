#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvex::baselib::util::hll {

/// 5-bit registers packed six to a 32-bit word: register i is bits 5*(i%6) .. 5*(i%6)+4 of word
/// i/6; bits 30 and 31 belong to no register. No lock.
class RegisterSet {
 public:
  /// `count` registers, all 0; a negative count raises korvex::Error.
  explicit RegisterSet(int64_t count);
  /// As above, with the given words copied into the front (extra words are ignored).
  RegisterSet(int64_t count, std::span<const uint32_t> initial);

  /// Words for `count` registers: count/6, or 1 when that is 0, plus one unless it is a multiple
  /// of 32 — and never fewer than the registers need.
  static int64_t getSizeForCount(int64_t count);

  /// Clears the register and ORs in value shifted to its place (value is not masked to 5 bits).
  void Set(uint32_t position, uint32_t value);
  uint32_t Get(uint32_t position) const;
  /// Raises the register to value when value is greater; true when it did.
  bool UpdateIfGreater(uint32_t position, uint32_t value);
  /// Every register becomes the larger of its own and the other's; bits 30 and 31 become 0.
  void Merge(const RegisterSet& other);

  const std::vector<uint32_t>& ReadOnlyBits() const { return M; }
  std::vector<uint32_t>& Bits() { return M; }

  int64_t Count;
  int64_t Size;
  std::vector<uint32_t> M;

 private:
  // Index of the word holding `position`; raises korvex::Error beyond the words.
  size_t Word(uint32_t position) const;
};

std::unique_ptr<RegisterSet> NewRegisterSet(int64_t count);
std::unique_ptr<RegisterSet> NewRegisterSetInit(int64_t count, std::span<const uint32_t> initial);

}  // namespace korvex::baselib::util::hll
