/*
 * Enciphers and deciphers payloads with plain AES blocks from libcrypto. The constructor fits the
 * key to the level's step, and that key length then serves both as the unit of padding and as the
 * choice of AES variant. Encrypt and Decrypt share Run, which works on a zero-filled copy and
 * differs by direction only in the cipher set-up and the order of blocks within a step. Hide is
 * separate: it changes the caller's bytes in place and uses no AES.
 */
#include "test/support/StandInCipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace korvex::test::support {
namespace {

constexpr size_t kBlock = 16;

// Lets unique_ptr release the context on every way out of Run, including its throws.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* Aes(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    // Run is reached only with steps of 16, 24 or 32 bytes, so this is the 32-byte case.
    default:
      return EVP_aes_256_ecb();
  }
}

}  // namespace

StandInCipher::StandInCipher(int level, std::span<const uint8_t> key, int32_t hide_key)
    : level_(level) {
  if (level != 0 && level != 128 && level != 192 && level != 256) {
    throw std::invalid_argument("unsupported cypher level " + std::to_string(level));
  }
  // At level 0 the key becomes empty and Step() is 0, so Encrypt and Decrypt must return before
  // they divide by the step.
  key_ = Fit(key, static_cast<size_t>(level / 8));
  const auto h = static_cast<uint32_t>(hide_key);
  hide_[0] = static_cast<uint8_t>(h >> 24);
  hide_[1] = static_cast<uint8_t>(h >> 16);
  hide_[2] = static_cast<uint8_t>(h >> 8);
  hide_[3] = static_cast<uint8_t>(h);
}

// A 16-byte key fitted to 24 gains eight zero bytes at its end; a 32-byte key fitted to 16 keeps
// its first half.
std::vector<uint8_t> StandInCipher::Fit(std::span<const uint8_t> key, size_t n) {
  std::vector<uint8_t> out(n, 0);
  std::copy_n(key.begin(), std::min(n, key.size()), out.begin());
  return out;
}

std::vector<uint8_t> StandInCipher::Encrypt(std::span<const uint8_t> data) const {
  if (level_ == 0) return {data.begin(), data.end()};
  return Run(data, true);
}

// The zero fill added by Encrypt is not removed, since the original length is not recorded: 20
// bytes enciphered at level 128 come back as 32.
std::vector<uint8_t> StandInCipher::Decrypt(std::span<const uint8_t> data) const {
  if (level_ == 0) return {data.begin(), data.end()};
  if (data.size() % Step() != 0) {
    throw std::invalid_argument("cipher payload of " + std::to_string(data.size()) +
                                " bytes is not a multiple of the step " + std::to_string(Step()));
  }
  return Run(data, false);
}

void StandInCipher::Hide(std::span<uint8_t> data) const {
  if (level_ == 0) return;
  for (size_t i = 0; i < data.size(); i++) data[i] ^= hide_[i % 4];
}

std::vector<uint8_t> StandInCipher::Run(std::span<const uint8_t> data, bool encrypt) const {
  const size_t step = Step();
  // Rounds up to whole steps: 30 bytes at step 24 give (30 + 23) / 24 * 24 = 48. Empty data stays
  // empty.
  std::vector<uint8_t> out((data.size() + step - 1) / step * step, 0);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), Aes(step), nullptr, key_.data(), nullptr,
                                encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("AES set-up failed");
  }
  // With padding on, a deciphering context holds back its latest block, and the length check in
  // `block` would throw.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One AES block in place; ECB without padding hands each block back at once.
  auto block = [&](uint8_t* p) {
    uint8_t tmp[kBlock];
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), tmp, &n, p, static_cast<int>(kBlock)) != 1 ||
        n != static_cast<int>(kBlock)) {
      throw std::runtime_error("AES block failed");
    }
    std::memcpy(p, tmp, kBlock);
  };

  // The blocks of one step, in the order encryption applies them.
  std::vector<size_t> offsets;
  if (step == 24) {
    offsets = {0, 8};  // overlapping by 8 bytes
  } else {
    for (size_t o = 0; o < step; o += kBlock) offsets.push_back(o);
  }
  // At step 24 the second block covers bytes 8-23 and so overwrote half of the first one's result;
  // it must be undone first. For the other steps the blocks do not overlap and the order makes no
  // difference.
  if (!encrypt) std::reverse(offsets.begin(), offsets.end());
  for (size_t s = 0; s < out.size(); s += step) {
    for (const size_t o : offsets) block(out.data() + s + o);
  }
  return out;
}

}  // namespace korvex::test::support
