/*
 * Pins the estimator and its packed registers to exact numbers: hash values, word counts,
 * serialised bytes, ranks and merge results. Values are offered to estimators made by the
 * factories, then checked by reading single registers or by comparing whole GetBytes() dumps, so a
 * change in hashing, packing or byte order shows up as a different literal. Refusals take two
 * forms: the factories return null, while AddAll and the register code raise Error.
 */
#include "baselib/util/hll/HyperLogLog.h"

#include <gtest/gtest.h>

#include <string>

#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::util::hll {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

// Each word ends in a space, so the pieces can be joined with + into one hex text.
std::string ZeroWords(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "00 00 00 00 ";
  return s;
}

TEST(HyperLogLogTest, MurmurHashValues) {
  EXPECT_EQ(MurmurHashLong(0), 0u);
  EXPECT_EQ(MurmurHashLong(1), 0x5b04c018u);
  // A value with only its upper half set must not hash like 0, so both halves have to count.
  EXPECT_EQ(MurmurHashLong(uint64_t{1} << 32), 0xb2408361u);
  EXPECT_EQ(MurmurHash(1), 0x5b04c018u);
}

TEST(HyperLogLogTest, ConstructionAndSizes) {
  EXPECT_EQ(NewHyperLogLogInt(31), nullptr);
  EXPECT_EQ(NewHyperLogLog(31, NewRegisterSet(16)), nullptr);
  EXPECT_EQ(NewHyperLogLog(4, nullptr), nullptr);
  // 2^30 registers would take 178956971 words; the rule is checked without allocating them.
  EXPECT_EQ(RegisterSet::getSizeForCount(int64_t{1} << 30), 178956971);
  // Worked from count / 6: 16 gives 2, plus one is 3; 1024 gives 170, plus one is 171; 192 gives
  // 32, a multiple of 32, so nothing is added.
  struct Case {
    int64_t count, words;
  } cases[] = {{1, 1}, {2, 1}, {4, 1}, {16, 3}, {1024, 171}, {192, 32}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(RegisterSet::getSizeForCount(c.count), c.words);
  }
  auto h = NewHyperLogLogDefault();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Registers().Count, 1024);
  EXPECT_EQ(h->Registers().Size, 171);
  EXPECT_EQ(h->Sizeof(), 684);

  // The first two expected values fit 0.7213 / (1 + 1.079 / m) * m * m: for m = 1 that is 0.7213 /
  // 2.079 = 0.346946. Sizes 16, 32 and 64 have constants of their own.
  EXPECT_NEAR(getAlphaMM(10, 1024), 755541.746, 0.001);
  EXPECT_NEAR(getAlphaMM(0, 1), 0.346946, 0.000001);
  EXPECT_DOUBLE_EQ(getAlphaMM(4, 16), 0.673 * 256);
  EXPECT_DOUBLE_EQ(getAlphaMM(5, 32), 0.697 * 1024);
  EXPECT_DOUBLE_EQ(getAlphaMM(6, 64), 0.709 * 4096);
}

TEST(HyperLogLogTest, SerialisedRegisters) {
  auto h = NewHyperLogLogDefault();
  EXPECT_EQ(ToHex(h->GetBytes()), ToHex(Hex("00 00 00 0A | 00 00 00 AB |" + ZeroWords(171))));
  // 8 header bytes plus 171 words of 4 bytes.
  ASSERT_EQ(h->GetBytes().size(), 692u);

  // OfferLong(1): register 364 (word 60, bits 20..24) to 4; OfferLong(0): register 0 to 23.
  EXPECT_TRUE(h->OfferLong(1));
  EXPECT_TRUE(h->OfferLong(0));
  // The same value gives the same register and rank, and an equal rank does not grow the register.
  EXPECT_FALSE(h->OfferLong(1));
  EXPECT_EQ(h->Registers().Get(364), 4u);
  EXPECT_EQ(h->Registers().Get(0), 23u);
  // 4 << 20 is 0x00400000, and the words add up to 1 + 59 + 1 + 110 = 171.
  const std::string want = "00 00 00 0A | 00 00 00 AB | 00 00 00 17 |" + ZeroWords(59) +
                           "00 40 00 00 |" + ZeroWords(110);
  EXPECT_EQ(ToHex(h->GetBytes()), ToHex(Hex(want)));

  // Words with bit 31 set are written as their 32 bits.
  auto rs = NewRegisterSet(4);
  rs->M[0] = 0xFFFFFFFF;
  auto raw = NewHyperLogLog(2, std::move(rs));
  EXPECT_EQ(ToHex(raw->GetBytes()), ToHex(Hex("00 00 00 02 00 00 00 01 FF FF FF FF")));
}

TEST(HyperLogLogTest, OffersAndCardinality) {
  auto h = NewHyperLogLogDefault();
  EXPECT_EQ(h->Cardinality(), 0u);
  for (uint64_t i = 1; i <= 10; ++i) h->OfferLong(i);
  EXPECT_EQ(h->Cardinality(), 10u);  // linear counting is exact this small
  // Multiples of 7919 from 11 on are all above 10, so they repeat none of the first ten values and
  // the true count is 100000. With 1024 registers the standard error is about 1.04 / 32, or 3.3%,
  // so the 10% margin is roughly three of them.
  for (uint64_t i = 11; i <= 100000; ++i) h->OfferLong(i * 7919);
  const double estimate = static_cast<double>(h->Cardinality());
  EXPECT_NEAR(estimate, 100000, 100000 * 0.1);

  // One register: rank is the leading zeros of (hash + 1) plus 1.
  auto one = NewHyperLogLogInt(0);
  EXPECT_EQ(one->Registers().Count, 1);
  EXPECT_EQ(one->Registers().Size, 1);
  EXPECT_TRUE(one->offerHashed(0x0000FFFF));
  EXPECT_EQ(one->Registers().Get(0), 15u + 1);  // 0x00010000 has 15 leading zeros
  EXPECT_FALSE(one->offerHashed(0x0000FFFF));

  // The 64-bit form: p = 10, the top 10 bits pick the register, the rest (shifted up by 10)
  // gives the rank: bit 40 set leaves 23 leading zeros.
  auto wide = NewHyperLogLogDefault();
  EXPECT_TRUE(wide->offerHashedLong(uint64_t{3} << 54 | uint64_t{1} << 30));
  EXPECT_EQ(wide->Registers().Get(3), 24u);
}

TEST(HyperLogLogTest, RegisterSetOperations) {
  RegisterSet rs(16);
  rs.Set(7, 3);
  // Register 7 is slot 1 of word 1, so 3 is stored as 3 << 5.
  EXPECT_EQ(rs.M[1], 0x60u);
  EXPECT_EQ(rs.Get(7), 3u);
  rs.Set(0, 0x3F);  // not masked: the sixth bit lands in register 1
  EXPECT_EQ(rs.Get(0), 31u);
  EXPECT_EQ(rs.Get(1), 1u);

  EXPECT_TRUE(rs.UpdateIfGreater(2, 5));
  EXPECT_FALSE(rs.UpdateIfGreater(2, 5));
  EXPECT_FALSE(rs.UpdateIfGreater(2, 4));
  EXPECT_EQ(rs.Get(2), 5u);

  RegisterSet a(16), b(16);
  a.Set(0, 9);
  b.Set(0, 5);
  b.Set(1, 4);
  a.M[2] = 0xC0000000;  // bits that belong to no register
  // Merge rebuilds each word from its six registers, which is why the stray top bits of word 2
  // vanish.
  a.Merge(b);
  EXPECT_EQ(a.Get(0), 9u);
  EXPECT_EQ(a.Get(1), 4u);
  EXPECT_EQ(a.M[2], 0u);
  EXPECT_EQ(&a.ReadOnlyBits(), &a.M);

  const uint32_t init[] = {1, 2, 3, 4, 5};
  auto copied = NewRegisterSetInit(16, init);
  // 16 registers take three words, so 4 and 5 are left out.
  EXPECT_EQ(copied->M, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(HyperLogLogTest, AddAllAndMerge) {
  auto a = NewHyperLogLogDefault();
  auto b = NewHyperLogLogDefault();
  a->OfferLong(1);
  b->OfferLong(0);
  auto merged = a->Merge(std::vector<const HyperLogLog*>{b.get()});
  EXPECT_EQ(merged->Registers().Get(364), 4u);
  EXPECT_EQ(merged->Registers().Get(0), 23u);
  EXPECT_EQ(a->Registers().Get(0), 0u);  // this one unchanged
  auto copy = a->Merge({});
  EXPECT_EQ(copy->GetBytes(), a->GetBytes());
  EXPECT_NE(&copy->Registers(), &a->Registers());

  auto big = NewHyperLogLogInt(11);
  big->OfferLong(5);
  const auto before_a = a->GetBytes();
  const auto before_big = big->GetBytes();
  try {
    a->AddAll(*big);
    // Fails the test when AddAll returns normally; without it a missing error would go unnoticed.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "AddAll Cannot merge estimators of different sizes");
  }
  EXPECT_EQ(a->GetBytes(), before_a);
  EXPECT_EQ(big->GetBytes(), before_big);
  a->AddAll(*b);
  // Merging in place must give the same bytes as Merge gave in a new estimator.
  EXPECT_EQ(a->GetBytes(), merged->GetBytes());
}

TEST(HyperLogLogTest, RegistersOutsideTheWordsAreRefused) {
  // 193 registers: the word rule alone gives 32 words (192 registers); the set holds all 193.
  RegisterSet odd(193);
  EXPECT_EQ(odd.Size, 33);
  odd.Set(192, 7);
  EXPECT_EQ(odd.Get(192), 7u);

  RegisterSet rs(16);
  // 16 registers fill three words, which have room for positions 0 to 17, so 18 is the first one
  // refused.
  EXPECT_THROW(rs.Get(18), Error);
  EXPECT_THROW(rs.UpdateIfGreater(100, 1), Error);
  RegisterSet shorter(4);
  EXPECT_THROW(rs.Merge(shorter), Error);
  EXPECT_THROW(RegisterSet(-1), Error);
}

}  // namespace
}  // namespace korvex::baselib::util::hll
