#include "baselib/util/compressutil/compressutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/Hex.h"

namespace korvex::baselib::util::compressutil {
namespace {

using korvex::test::support::Hex;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// One gzip member written by hand: header (magic 1F 8B, method 8, no flags, mtime 0, xfl 0,
// OS unknown), one stored deflate block (final, type 0, LEN 5, NLEN ~5, "hello"), then CRC-32
// 0x3610A686 and ISIZE 5, both little-endian.
const std::string kHelloMember =
    "1F 8B 08 00 00 00 00 00 00 FF | 01 05 00 FA FF 68 65 6C 6C 6F | 86 A6 10 36 05 00 00 00";

TEST(UnZipTest, ReadsHandWrittenStreams) {
  struct Case {
    std::string hex, want;
  } cases[] = {
      {kHelloMember, "hello"},
      {kHelloMember + kHelloMember, "hellohello"},
      // Empty stored block: no data, CRC 0, size 0.
      {"1F 8B 08 00 00 00 00 00 00 FF | 01 00 00 FF FF | 00 00 00 00 00 00 00 00", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string err;
    auto got = UnZip(Hex(c.hex), &err);
    ASSERT_TRUE(got.has_value()) << err;
    EXPECT_EQ(std::string(got->begin(), got->end()), c.want);
  }
}

TEST(UnZipTest, RefusesBrokenStreams) {
  std::vector<uint8_t> good = Hex(kHelloMember);
  std::vector<uint8_t> bad_crc = good;
  bad_crc[20] ^= 1;
  std::vector<uint8_t> bad_size = good;
  bad_size[24] = 6;
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
  } cases[] = {
      {"not gzip", Bytes("plain text, not gzip")},
      {"empty", {}},
      {"truncated", {good.begin(), good.end() - 4}},
      {"header only", {good.begin(), good.begin() + 10}},
      {"wrong crc", bad_crc},
      {"wrong size", bad_size},
      {"garbage after member",
       [&] {
         auto v = good;
         v.push_back(0x42);
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_FALSE(UnZip(c.input, &err).has_value());
    EXPECT_THAT(err, testing::StartsWith("gzip: "));
  }
}

TEST(ZipTest, RoundTrips) {
  std::vector<uint8_t> random(100000);
  uint32_t x = 12345;
  for (auto& b : random) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 24);
  }
  const std::vector<uint8_t> inputs[] = {
      {}, Bytes("a"), std::vector<uint8_t>(1 << 20, 'z'), random};
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    auto zipped = DoZip(in);
    ASSERT_TRUE(zipped.has_value());
    ASSERT_GE(zipped->size(), 18u);
    EXPECT_EQ(korvex::test::support::ToHex(zipped->data(), 3), "1F 8B 08");
    auto back = UnZip(*zipped);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, in);
  }
}

TEST(UnZipTest, LimitsTheDecompressedSize) {
  std::vector<uint8_t> data(1000, 'q');
  auto zipped = DoZip(data);
  ASSERT_TRUE(zipped.has_value());
  EXPECT_TRUE(UnZip(*zipped, nullptr, 1000).has_value());
  std::string err;
  EXPECT_FALSE(UnZip(*zipped, &err, 999).has_value());
  EXPECT_EQ(err, "gzip: decompressed data exceeds limit");
}

}  // namespace
}  // namespace korvex::baselib::util::compressutil
