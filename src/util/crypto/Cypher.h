#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace korvex::util::crypto {

/// The payload cipher shared with the collector: AES over steps of `cypher_level`/8 bytes, with
/// zero fill and no chaining between steps, plus a 4-byte XOR hide. Immutable once made and safe
/// to use from several threads; a new key means a new record.
class Cypher {
 public:
  // `block` is the step in bytes; `aes_key` is ignored unless it has 16, 24 or 32 bytes.
  Cypher(int64_t block, std::span<const uint8_t> aes_key, int32_t hide_key);
  ~Cypher();
  Cypher(const Cypher&) = delete;
  Cypher& operator=(const Cypher&) = delete;

  /// The data filled with zero bytes to a multiple of the step and enciphered step by step; the
  /// data unchanged when there is no block cipher.
  std::vector<uint8_t> Encrypt(std::span<const uint8_t> data) const;
  /// The length Encrypt gives `n` bytes.
  size_t EncryptedSize(size_t n) const;
  /// As Encrypt, into the EncryptedSize(data.size()) bytes at `out`, which must not overlap
  /// `data`; all zero bytes when the cipher fails (logged).
  void EncryptInto(std::span<const uint8_t> data, uint8_t* out) const;
  /// Deciphers whole steps into a list of the input's length; a tail shorter than a step comes
  /// back as zero bytes (logged). The data unchanged when there is no block cipher.
  std::vector<uint8_t> Decrypt(std::span<const uint8_t> data) const;
  /// XORs the data in place with the hide key, most significant byte first, and returns it;
  /// applying it twice restores the data. Nothing happens at level 0.
  std::span<uint8_t> Hide(std::span<uint8_t> data) const;

  /// The key fitted to `block` bytes: unchanged when it has exactly that length, otherwise
  /// copied into `block` zero bytes and cut when longer.
  static std::vector<uint8_t> padding(std::span<const uint8_t> key, int64_t block);

  int64_t Block() const { return block_; }
  bool HasBlockCipher() const { return enc_.ctx != nullptr; }

 private:
  // One context per direction, reused for every call; EVP contexts are not safe to share, so
  // each has its own lock (the senders and the receiver use one session cipher at once).
  struct Context {
    EVP_CIPHER_CTX* ctx = nullptr;
    mutable std::mutex mu;
  };

  bool Run(const Context& c, const uint8_t* in, uint8_t* out, size_t len) const;
  void EncryptSteps(const uint8_t* in, uint8_t* out, size_t len) const;
  void DecryptSteps(const uint8_t* in, uint8_t* out, size_t len) const;

  int64_t block_;
  std::array<uint8_t, 4> xor_key_;
  Context enc_;
  Context dec_;
};

}  // namespace korvex::util::crypto
