#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvex::test::support {

/// The collector's side of the payload ciphers, on libcrypto directly so that it checks the
/// agent's own implementation rather than sharing it.
///
/// The step is level/8 bytes; data is filled with zero bytes to a multiple of it and each step is
/// enciphered whole, without chaining: at 128 one AES-128 block, at 256 its two AES-256 blocks,
/// at 192 one AES-192 block on bytes 0-15 of the step, then one on bytes 8-23 of that result.
/// Level 0 passes everything through. The hide XORs with the hide key, most significant byte
/// first, starting again at that byte on every call. Immutable; usable from several threads.
class StandInCipher {
 public:
  /// `level` must be 0, 128, 192 or 256 (else std::invalid_argument). The key is fitted to the
  /// step: used as it is when exactly that long, otherwise copied into zero bytes and cut.
  StandInCipher(int level, std::span<const uint8_t> key, int32_t hide_key);

  int Level() const { return level_; }
  size_t Step() const { return key_.size(); }

  std::vector<uint8_t> Encrypt(std::span<const uint8_t> data) const;
  /// The length must be a multiple of the step (else std::invalid_argument).
  std::vector<uint8_t> Decrypt(std::span<const uint8_t> data) const;
  /// In place; a second call removes it.
  void Hide(std::span<uint8_t> data) const;

  /// `key` fitted to `n` bytes.
  static std::vector<uint8_t> Fit(std::span<const uint8_t> key, size_t n);

 private:
  std::vector<uint8_t> Run(std::span<const uint8_t> data, bool encrypt) const;

  int level_;
  std::vector<uint8_t> key_;  // exactly one step long; empty at level 0
  uint8_t hide_[4];
};

}  // namespace korvex::test::support
