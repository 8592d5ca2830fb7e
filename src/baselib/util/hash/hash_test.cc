#include "baselib/util/hash/hash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::baselib::util::hash {
namespace {

int32_t ZlibCrc(const std::string& s) {
  const uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  return static_cast<int32_t>(static_cast<uint32_t>(crc));
}

TEST(HashTest, TableIsTheStandardReflectedTable) {
  const z_crc_t* zt = get_crc_table();
  for (int n = 0; n < 256; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(table[n], static_cast<uint64_t>(zt[n]));
  }
}

TEST(HashTest, HashStrEqualsZlibCrc32AsSignedNumber) {
  std::string long_text(10000, '\0');
  for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>(i * 131 + 7);
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "e",
                                          "fy",
                                          "abc",
                                          "123456789",
                                          "/api/v1/users?id=1",
                                          "SELECT * FROM t WHERE id = ?",
                                          std::string("\0\xff\x80", 3),
                                          "\xed\x95\x9c\xea\xb8\x80",
                                          long_text};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.size());
    EXPECT_EQ(HashStr(t), ZlibCrc(t));
    EXPECT_EQ(Hash(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size())), ZlibCrc(t));
  }
}

// Every length around the eight-byte steps and the 16-byte tail, at every start within a word:
// each text with zlib's CRC-32 of it.
void ForEveryLengthAndAlignment(const std::function<void(std::string_view, int32_t)>& check) {
  std::string bytes(64 + 8, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t len = 0; len <= 64; ++len) {
      SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(len));
      const std::string_view t = std::string_view(bytes).substr(start, len);
      check(t, ZlibCrc(std::string(t)));
    }
  }
}

// Eight bytes are hashed a step: every length around the steps, at every start within a word.
TEST(HashTest, EveryLengthAndAlignmentEqualsZlibCrc32) {
  ForEveryLengthAndAlignment([](std::string_view t, int32_t want) { EXPECT_EQ(HashStr(t), want); });
}

// Processors without carry-less multiplication hash by the tables alone: the same values.
TEST(HashTest, TablesAloneEqualZlibCrc32AtEveryLengthAndAlignment) {
  ForEveryLengthAndAlignment([](std::string_view t, int32_t want) {
    const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    EXPECT_EQ(detail::HashByTables(span), want);
    EXPECT_EQ(Hash(span), want);
  });
}

// Long inputs take the tables' eight-byte steps down to their last 16 or fewer bytes: every length
// from 64 to 224, at every start within a word, and a few long ones.
TEST(HashTest, LongInputsEqualZlibCrc32) {
  std::string bytes(20000 + 8, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11 + (i >> 9));
  std::vector<size_t> lengths;
  for (size_t len = 64; len <= 224; ++len) lengths.push_back(len);
  for (size_t len : {1023u, 1024u, 4096u + 17u, 20000u}) lengths.push_back(len);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t len : lengths) {
      SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(len));
      const std::string_view t = std::string_view(bytes).substr(start, len);
      const int32_t want = ZlibCrc(std::string(t));
      EXPECT_EQ(HashStr(t), want);
      // A copy of its own, so that a read past the end leaves the allocation.
      const std::vector<uint8_t> own(t.begin(), t.end());
      EXPECT_EQ(Hash(own), want);
      EXPECT_EQ(detail::HashByTables(own), want);
    }
  }
}

TEST(HashTest, KnownVectors) {
  struct Case {
    std::string text;
    int32_t crc;
  };
  const Case cases[] = {
      {"", 0},
      // CRC-32 of "abc" is 0x352441C2: top bit clear, positive.
      {"abc", 0x352441C2},
      // CRC-32 of "123456789" is 0xCBF43926: top bit set, so the signed form is negative.
      {"123456789", static_cast<int32_t>(0xCBF43926u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HashStr(c.text), c.crc);
  }
  EXPECT_LT(HashStr("123456789"), 0);
  EXPECT_EQ(Hash64Str(""), 0);
  EXPECT_EQ(Hash64Str("abc"), 1098620059330);  // FF CA DB BE C2
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(Hash64(abc), 1098620059330);
}

}  // namespace
}  // namespace korvex::baselib::util::hash
