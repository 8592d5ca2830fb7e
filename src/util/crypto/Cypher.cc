#include "util/crypto/Cypher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "error/Error.h"
#include "util/crypto/crypto.h"
#include "util/logutil/logutil.h"

namespace korvex::util::crypto {

namespace {

constexpr size_t AES_BLOCK = 16;
// Up to this many bytes, copying the data to encipher it in one call costs less than a second
// call for the last step.
constexpr size_t ONE_CALL_MAX = 1024;

// OpenSSL set up once, before main, and never torn down at exit: the agent's threads are never
// joined, and one that encrypts while the exit handlers run would otherwise use freed locks.
[[maybe_unused]] const bool crypto_ready =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

const EVP_CIPHER* AesEcb(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

// The last OpenSSL error of this thread as text, or `fallback` when the queue is empty.
std::string OpenSslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

EVP_CIPHER_CTX* MakeContext(const EVP_CIPHER* cipher, std::span<const uint8_t> key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) throw Error(OpenSslError("cannot allocate a cipher context"));
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw Error(OpenSslError("cannot initialise AES"));
  }
  return ctx;
}

}  // namespace

Cypher::Cypher(int64_t block, std::span<const uint8_t> aes_key, int32_t hide_key)
    : block_(block),
      xor_key_{static_cast<uint8_t>(static_cast<uint32_t>(hide_key) >> 24),
               static_cast<uint8_t>(static_cast<uint32_t>(hide_key) >> 16),
               static_cast<uint8_t>(static_cast<uint32_t>(hide_key) >> 8),
               static_cast<uint8_t>(static_cast<uint32_t>(hide_key))} {
  if (block_ <= 0 || static_cast<uint64_t>(block_) != aes_key.size()) return;
  const EVP_CIPHER* cipher = AesEcb(aes_key.size());
  if (cipher == nullptr) return;
  enc_.ctx = MakeContext(cipher, aes_key, true);
  try {
    dec_.ctx = MakeContext(cipher, aes_key, false);
  } catch (...) {
    EVP_CIPHER_CTX_free(enc_.ctx);
    enc_.ctx = nullptr;
    throw;
  }
}

Cypher::~Cypher() {
  EVP_CIPHER_CTX_free(enc_.ctx);
  EVP_CIPHER_CTX_free(dec_.ctx);
}

std::vector<uint8_t> Cypher::padding(std::span<const uint8_t> key, int64_t block) {
  if (block < 0) throw Error("negative cypher step " + std::to_string(block));
  if (static_cast<uint64_t>(block) == key.size()) return {key.begin(), key.end()};
  std::vector<uint8_t> out(static_cast<size_t>(block));
  std::copy_n(key.begin(), std::min(key.size(), out.size()), out.begin());
  return out;
}

bool Cypher::Run(const Context& c, const uint8_t* in, uint8_t* out, size_t len) const {
  // EVP takes an int length; larger inputs go in whole-block pieces.
  constexpr size_t MAX_PIECE = size_t{1} << 30;
  std::lock_guard lock(c.mu);
  for (size_t done = 0; done < len;) {
    const size_t piece = std::min(len - done, MAX_PIECE);
    int n = 0;
    if (EVP_CipherUpdate(c.ctx, out + done, &n, in + done, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(n) != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

// `len` is a multiple of the step. At 128 and 256 bits a step is one or two AES blocks, so all
// steps go through one ECB call. A 24-byte step is one block on bytes 0-15, then one on bytes
// 8-23 of that result: the overlap lets two blocks cover every byte of the step.
void Cypher::EncryptSteps(const uint8_t* in, uint8_t* out, size_t len) const {
  if (block_ % AES_BLOCK == 0) {
    if (len > 0 && !Run(enc_, in, out, len)) throw Error(OpenSslError("AES encrypt failed"));
    return;
  }
  for (size_t off = 0; off < len; off += static_cast<size_t>(block_)) {
    std::memcpy(out + off + AES_BLOCK, in + off + AES_BLOCK, 8);
    if (!Run(enc_, in + off, out + off, AES_BLOCK) ||
        !Run(enc_, out + off + 8, out + off + 8, AES_BLOCK)) {
      throw Error(OpenSslError("AES encrypt failed"));
    }
  }
}

void Cypher::DecryptSteps(const uint8_t* in, uint8_t* out, size_t len) const {
  if (block_ % AES_BLOCK == 0) {
    if (len > 0 && !Run(dec_, in, out, len)) throw Error(OpenSslError("AES decrypt failed"));
    return;
  }
  for (size_t off = 0; off < len; off += static_cast<size_t>(block_)) {
    std::memcpy(out + off, in + off, 8);
    if (!Run(dec_, in + off + 8, out + off + 8, AES_BLOCK) ||
        !Run(dec_, out + off, out + off, AES_BLOCK)) {
      throw Error(OpenSslError("AES decrypt failed"));
    }
  }
}

std::vector<uint8_t> Cypher::Encrypt(std::span<const uint8_t> data) const {
  std::vector<uint8_t> out(EncryptedSize(data.size()));
  EncryptInto(data, out.data());
  return out;
}

size_t Cypher::EncryptedSize(size_t n) const {
  if (block_ == 0 || enc_.ctx == nullptr) return n;
  const size_t step = static_cast<size_t>(block_);
  return (n + step - 1) / step * step;
}

void Cypher::EncryptInto(std::span<const uint8_t> data, uint8_t* out) const {
  if (block_ == 0 || enc_.ctx == nullptr) {
    if (!data.empty()) std::memcpy(out, data.data(), data.size());
    return;
  }
  const size_t step = static_cast<size_t>(block_);
  const size_t whole = data.size() / step * step;
  const size_t tail = data.size() - whole;
  try {
    if (tail > 0 && block_ % AES_BLOCK == 0 && data.size() <= ONE_CALL_MAX) {
      // Small data and its zero fill are laid out at `out` and enciphered there in one call: a
      // second call for the last step cost as much as a few hundred bytes of AES, more than the
      // copy.
      std::memcpy(out, data.data(), data.size());
      std::memset(out + data.size(), 0, step - tail);
      EncryptSteps(out, out, whole + step);
      return;
    }
    EncryptSteps(data.data(), out, whole);
    if (tail > 0) {
      // The last step is the rest of the data filled with zero bytes; nothing records its length.
      uint8_t last[32] = {};
      std::memcpy(last, data.data() + whole, tail);
      EncryptSteps(last, out + whole, step);
    }
  } catch (const std::exception& e) {
    korvex::util::logutil::Println("KX812", "Encrypt ", e);
    std::memset(out, 0, EncryptedSize(data.size()));
  }
}

std::vector<uint8_t> Cypher::Decrypt(std::span<const uint8_t> data) const {
  if (block_ == 0 || dec_.ctx == nullptr) return {data.begin(), data.end()};
  const size_t step = static_cast<size_t>(block_);
  const size_t whole = data.size() / step * step;
  std::vector<uint8_t> out(data.size());
  try {
    DecryptSteps(data.data(), out.data(), whole);
    if (whole != data.size()) {
      throw Error("cipher text of " + std::to_string(data.size()) +
                  " bytes is not a multiple of the step " + std::to_string(step));
    }
  } catch (const std::exception& e) {
    korvex::util::logutil::Println("KX813", e);
  }
  return out;
}

std::span<uint8_t> Cypher::Hide(std::span<uint8_t> data) const {
  if (block_ == 0) return data;
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= xor_key_[i & 3];
  return data;
}

std::shared_ptr<const Cypher> NewCypher(std::span<const uint8_t> key, int32_t hide_key,
                                        int32_t cypher_level) {
  const int64_t block = cypher_level / 8;
  if (block < 0) throw Error("negative cypher_level " + std::to_string(cypher_level));
  // Only the three AES key lengths can make a cipher, so the key is fitted only for them.
  std::vector<uint8_t> fitted;
  if (AesEcb(static_cast<size_t>(block)) != nullptr) fitted = Cypher::padding(key, block);
  try {
    auto c = std::make_shared<const Cypher>(block, fitted, hide_key);
    if (!c->HasBlockCipher()) {
      korvex::util::logutil::Println("KX811", "ERROR ", "no AES key of ", block, " bytes");
    }
    return c;
  } catch (const Error& e) {
    korvex::util::logutil::Println("KX811", "ERROR ", e);
    return std::make_shared<const Cypher>(block, std::span<const uint8_t>(), hide_key);
  }
}

}  // namespace korvex::util::crypto
