/*
 * Checks the ciphers NewCypher makes against a known AES example, against ECB run directly through
 * OpenSSL, and against bytes written out by hand. Seq and Filled build the input and its
 * zero-filled form, ReferenceEcb enciphers that form, and the tests compare the result with
 * Encrypt, EncryptInto and Decrypt. Further tests cover levels without a block cipher, hiding, and
 * one cipher used by several threads.
 */
#include "util/crypto/Cypher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>

#include "error/Error.h"
#include "test/support/Hex.h"
#include "test/support/LogCapture.h"
#include "util/crypto/crypto.h"

namespace korvex::util::crypto {
namespace {

using test::support::Hex;
using test::support::LogCapture;
using test::support::ToHex;
using Bytes = std::vector<uint8_t>;

// Counts up from `start` and wraps after 0xFF, so Seq(1031, 7) repeats every 256 bytes, which is
// every 16 steps of 16 bytes.
Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

// The bytes followed by zero bytes up to `n`.
Bytes Filled(Bytes b, size_t n) {
  // resize would also cut, so `n` must not be smaller than the data.
  b.resize(n, 0);
  return b;
}

// AES-ECB straight from OpenSSL, the reference the collector is built against.
Bytes ReferenceEcb(const Bytes& key, const Bytes& in, bool encrypt) {
  // A key that has neither 16 nor 24 bytes selects AES-256, which reads 32 bytes from it.
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                        : key.size() == 24 ? EVP_aes_192_ecb()
                                           : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // No final call follows, so the input must be whole 16-byte blocks; a partial one would stay in
  // the context and leave zero bytes at the end of `out`.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size());
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(CypherTest, Aes128KnownAnswer) {
  auto c = NewCypher(Hex("000102030405060708090a0b0c0d0e0f"), 0, 128);
  ASSERT_TRUE(c->HasBlockCipher());
  Bytes plain = Hex("00112233445566778899aabbccddeeff");
  EXPECT_EQ(ToHex(c->Encrypt(plain)), ToHex(Hex("69c4e0d86a7b0430d8cdb78070b4c55a")));
  EXPECT_EQ(ToHex(c->Decrypt(Hex("69c4e0d86a7b0430d8cdb78070b4c55a"))), ToHex(plain));
}

TEST(CypherTest, KeyFitting) {
  struct Case {
    size_t key_len;
    int64_t block;
    Bytes want;
  };
  const Bytes ten = Seq(10, 1);
  const Case cases[] = {
      {10, 16, Hex("01 02 03 04 05 06 07 08 09 0A | 00 00 00 00 00 00")},
      {20, 16, Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10")},
      {16, 16, Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10")},
      {10, 24, Hex("01 02 03 04 05 06 07 08 09 0A | 00 00 00 00 00 00 00 00 00 00 00 00 00 00")},
      {0, 16, Bytes(16, 0)},
      {5, 0, Bytes{}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.key_len) + " bytes into " + std::to_string(tc.block));
    // Key bytes start at 1 so that none of them looks like a fill byte.
    Bytes key = Seq(tc.key_len, 1);
    EXPECT_EQ(ToHex(Cypher::padding(key, tc.block)), ToHex(tc.want));
    // Level 128 means a 16-byte step, so the rows for 24 and 0 bytes end at padding().
    if (tc.block == 16) {
      // The cipher is keyed with exactly the fitted bytes.
      auto c = NewCypher(key, 0, 128);
      Bytes data = Seq(32, 0x40);
      EXPECT_EQ(ToHex(c->Encrypt(data)), ToHex(ReferenceEcb(tc.want, data, true)));
    }
  }
}

TEST(CypherTest, EncryptFillsWithZerosToWholeBlocks) {
  const Bytes key = Seq(16, 0xA0);
  auto c = NewCypher(key, 0, 128);
  struct Case {
    size_t len;
    size_t out_len;
  };
  // 17 bytes take 15 zeros to reach 32, while 16 and 48 are whole already and gain no extra step.
  // 1031 bytes are 64 whole steps (1024 bytes) and 7 bytes more, which take 9 zeros.
  for (const Case tc :
       {Case{0, 0}, Case{1, 16}, Case{15, 16}, Case{16, 16}, Case{17, 32}, Case{48, 48},
        // Long data with a partial last step is enciphered where it lies, the last step apart.
        Case{1031, 1040}}) {
    SCOPED_TRACE(tc.len);
    const Bytes data = Seq(tc.len, 7);
    const Bytes filled = Filled(data, tc.out_len);
    Bytes enc = c->Encrypt(data);
    EXPECT_EQ(enc.size(), tc.out_len);
    EXPECT_EQ(ToHex(enc), ToHex(ReferenceEcb(key, filled, true)));
    // Decrypt cannot tell fill from data, so the zeros stay on the result.
    EXPECT_EQ(ToHex(c->Decrypt(enc)), ToHex(filled));
    // In place: exactly EncryptedSize bytes are written.
    ASSERT_EQ(c->EncryptedSize(tc.len), tc.out_len);
    // Four guard bytes behind the room reveal a write past its end.
    Bytes room(tc.out_len + 4, 0xEE);
    c->EncryptInto(data, room.data());
    Bytes want = enc;
    want.insert(want.end(), 4, 0xEE);
    EXPECT_EQ(ToHex(room), ToHex(want));
  }
}

TEST(CypherTest, SeventeenBytesSecondBlockIsOneByteThenZeros) {
  auto c = NewCypher(Hex("000102030405060708090a0b0c0d0e0f"), 0, 128);
  // The bytes run up from 0x30, so the 17th, alone in the second block, is 0x40.
  Bytes data = Seq(17, 0x30);
  Bytes enc = c->Encrypt(data);
  ASSERT_EQ(enc.size(), 32u);
  Bytes second(enc.begin() + 16, enc.end());
  Bytes one = Hex("40 00000000 00000000 00000000 000000");
  EXPECT_EQ(ToHex(second), ToHex(c->Encrypt(one)));
  // ECB: equal blocks give equal cipher blocks.
  Bytes twice = Seq(16, 0x30);
  twice.insert(twice.end(), twice.begin(), twice.end());
  Bytes enc2 = c->Encrypt(twice);
  EXPECT_EQ(ToHex(Bytes(enc2.begin(), enc2.begin() + 16)),
            ToHex(Bytes(enc2.begin() + 16, enc2.end())));
}

TEST(CypherTest, DecryptOfPartialStepKeepsLengthAndZeroesTheTail) {
  auto c = NewCypher(Seq(16), 0, 128);
  Bytes plain = Seq(16, 0x55);
  Bytes enc = c->Encrypt(plain);
  // The input is now one whole step and 4 bytes that cannot be deciphered.
  enc.insert(enc.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  LogCapture log;
  Bytes dec = c->Decrypt(enc);
  EXPECT_NE(log.Text().find("[KX813] "), std::string::npos);
  ASSERT_EQ(dec.size(), 20u);
  Bytes want = plain;
  want.insert(want.end(), {0, 0, 0, 0});
  EXPECT_EQ(ToHex(dec), ToHex(want));
}

TEST(CypherTest, NoBlockCipherPassesDataThrough) {
  struct Case {
    int32_t level;
    bool hides;
  };
  // Division by 8 gives steps of 0, 0, 8 and 12 bytes, none of them an AES key length. Hiding
  // depends on the step, not on the level itself: level 7 also comes to step 0 and leaves the data
  // alone.
  for (const Case tc : {Case{0, false}, Case{7, false}, Case{64, true}, Case{100, true}}) {
    SCOPED_TRACE(tc.level);
    LogCapture log;
    auto c = NewCypher(Seq(16), 0x01020304, tc.level);
    EXPECT_NE(log.Text().find("[KX811] ERROR "), std::string::npos);
    EXPECT_FALSE(c->HasBlockCipher());
    const Bytes data = Seq(21, 9);
    EXPECT_EQ(c->Encrypt(data), data);
    EXPECT_EQ(c->Decrypt(data), data);
    Bytes hidden = data;
    c->Hide(hidden);
    EXPECT_EQ(hidden != data, tc.hides);
  }
}

TEST(CypherTest, NegativeLevelThrows) { EXPECT_THROW(NewCypher(Seq(16), 0, -128), Error); }

TEST(CypherTest, HideXorsMostSignificantByteFirstAndUndoesItself) {
  // The cast makes the hide key negative, which covers a key with its top bit set.
  auto c = NewCypher(Seq(16), static_cast<int32_t>(0xA1B2C3D4u), 128);
  Bytes data = Hex("00 00 00 00 FF 0F");
  const Bytes orig = data;
  auto out = c->Hide(data);
  EXPECT_EQ(out.data(), data.data());
  // The fifth byte meets the first key byte again: FF ^ A1 = 5E, then 0F ^ B2 = BD.
  EXPECT_EQ(ToHex(data), ToHex(Hex("A1 B2 C3 D4 5E BD")));
  c->Hide(data);
  EXPECT_EQ(data, orig);
  // Each call starts again at the first key byte.
  Bytes tail = Hex("00 00");
  // Data hidden in pieces therefore matches data hidden whole only if the pieces before the last
  // are multiples of 4 bytes long.
  c->Hide(tail);
  EXPECT_EQ(ToHex(tail), ToHex(Hex("A1 B2")));
}

TEST(CypherTest, Level256StepIsTwoIndependentAesBlocks) {
  const Bytes key = Seq(32, 0x10);
  auto c = NewCypher(key, 0, 256);
  ASSERT_TRUE(c->HasBlockCipher());
  // 40 bytes are filled to 64: two steps of 32, or four AES blocks.
  const Bytes data = Seq(40, 1);
  const Bytes filled = Filled(data, 64);
  Bytes enc = c->Encrypt(data);
  EXPECT_EQ(ToHex(enc), ToHex(ReferenceEcb(key, filled, true)));
  EXPECT_EQ(ToHex(c->Decrypt(enc)), ToHex(filled));
  // Keys shorter than the step are fitted with zeros to 32 bytes.
  auto short_key = NewCypher(Seq(20, 0x10), 0, 256);
  EXPECT_EQ(ToHex(short_key->Encrypt(data)),
            ToHex(ReferenceEcb(Filled(Seq(20, 0x10), 32), filled, true)));
}

TEST(CypherTest, Level192StepIsTwoOverlappingAesBlocks) {
  const Bytes key = Seq(24, 0x20);
  auto c = NewCypher(key, 0, 192);
  ASSERT_TRUE(c->HasBlockCipher());
  const Bytes data = Seq(30, 1);
  const Bytes filled = Filled(data, 48);
  // Each 24-byte step: AES on bytes 0-15, then AES on bytes 8-23 of that result.
  Bytes want = filled;
  for (size_t off = 0; off < want.size(); off += 24) {
    Bytes a(want.begin() + off, want.begin() + off + 16);
    a = ReferenceEcb(key, a, true);
    std::copy(a.begin(), a.end(), want.begin() + off);
    // Read after the first result is written back, because bytes 8-15 are enciphered twice.
    // Deciphering has to undo bytes 8-23 first and bytes 0-15 second.
    Bytes b(want.begin() + off + 8, want.begin() + off + 24);
    b = ReferenceEcb(key, b, true);
    std::copy(b.begin(), b.end(), want.begin() + off + 8);
  }
  Bytes enc = c->Encrypt(data);
  EXPECT_EQ(ToHex(enc), ToHex(want));
  EXPECT_EQ(ToHex(c->Decrypt(enc)), ToHex(filled));
}

TEST(CypherTest, SharedByManyThreads) {
  auto c = NewCypher(Seq(16), 0, 128);
  const Bytes data = Seq(200, 3);
  const Bytes enc = c->Encrypt(data);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (c->Encrypt(data) != enc) ++bad;
        Bytes dec = c->Decrypt(enc);
        // 200 bytes come back as 208 with the fill, so just the length of `data` is compared.
        if (!std::equal(data.begin(), data.end(), dec.begin())) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace korvex::util::crypto
