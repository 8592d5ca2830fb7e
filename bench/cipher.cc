// Payload cipher at level 128 on 64 KiB payloads, beside OpenSSL's own AES-128-ECB on the same
// bytes: the cost our step loop, output list and context lock add to the bare cipher.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "util/crypto/crypto.h"

namespace {

constexpr size_t PAYLOAD = 64 * 1024;

std::vector<uint8_t> Bytes(size_t n, uint8_t start) {
  std::vector<uint8_t> b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

void BM_CypherEncrypt128(benchmark::State& state) {
  const auto key = Bytes(16, 1);
  const auto data = Bytes(PAYLOAD, 7);
  auto cypher = korvex::util::crypto::NewCypher(key, 0, 128);
  for (auto _ : state) {
    auto out = cypher->Encrypt(data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PAYLOAD));
}
BENCHMARK(BM_CypherEncrypt128);

// Baseline: one context set up once, a fresh output list per call as the caller of Encrypt gets.
void BM_EvpAes128Ecb(benchmark::State& state) {
  const auto key = Bytes(16, 1);
  const auto data = Bytes(PAYLOAD, 7);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    std::vector<uint8_t> out(PAYLOAD);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PAYLOAD));
}
BENCHMARK(BM_EvpAes128Ecb);

// Baseline without any allocation: the bare cipher into a buffer reused across calls.
void BM_EvpAes128EcbNoAlloc(benchmark::State& state) {
  const auto key = Bytes(16, 1);
  const auto data = Bytes(PAYLOAD, 7);
  std::vector<uint8_t> out(PAYLOAD);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PAYLOAD));
}
BENCHMARK(BM_EvpAes128EcbNoAlloc);

}  // namespace

BENCHMARK_MAIN();
