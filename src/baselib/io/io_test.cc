/*
 * Checks the byte helpers against hex written out by hand, so that a mistake shared by an encoder
 * and its decoder cannot cancel out. Decoders read behind a filler byte, while encoders are tested
 * both as new vectors and as patches in a filled buffer.
 */
#include "baselib/io/io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test/support/Hex.h"

namespace korvex::baselib::io {
namespace {

using test::support::Hex;
using test::support::ToHex;

// Every decoder reads at position 1 of "AA" + the bytes, so an off-by-one shows.
TEST(IoTest, DecodersAtAPosition) {
  // Results are widened to int64_t so that one column can hold both readings of the same bytes,
  // such as -2 and 65534 for FF FE.
  struct Case {
    const char* name;
    const char* hex;
    std::function<int64_t(std::span<const uint8_t>)> decode;
    int64_t want;
  } cases[] = {
      {"ToShort", "FF FE", [](auto b) { return ToShort(b, 1); }, -2},
      {"ToUShort", "FF FE", [](auto b) { return ToUShort(b, 1); }, 65534},
      {"ToShortLittle", "FE FF", [](auto b) { return ToShortLittle(b, 1); }, -2},
      {"ToUshortLittle", "FE FF", [](auto b) { return ToUshortLittle(b, 1); }, 65534},
      {"ToInt3", "FF FF FF", [](auto b) { return ToInt3(b, 1); }, -1},
      {"ToInt3 positive", "7F 00 01", [](auto b) { return ToInt3(b, 1); }, 0x7F0001},
      {"ToInt", "80 00 00 01", [](auto b) { return ToInt(b, 1); }, -2147483647},
      {"ToUint", "80 00 00 01", [](auto b) { return ToUint(b, 1); }, 2147483649LL},
      {"ToIntLittle", "01 00 00 80", [](auto b) { return ToIntLittle(b, 1); }, -2147483647},
      {"ToUintLittle", "01 00 00 80", [](auto b) { return ToUintLittle(b, 1); }, 2147483649LL},
      {"ToLong5", "80 00 00 00 00", [](auto b) { return ToLong5(b, 1); }, -549755813888LL},
      {"ToLong", "01 02 03 04 05 06 07 08", [](auto b) { return ToLong(b, 1); },
       0x0102030405060708LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Hex(c.hex);
    bytes.insert(bytes.begin(), 0xAA);
    EXPECT_EQ(c.decode(bytes), c.want);
  }
  // C0 20 00 00 has the sign bit set, an exponent of 1 and a fraction of 1.25, which makes -2.5.
  const auto f = Hex("AA C0 20 00 00");
  EXPECT_EQ(ToFloat(f, 1), -2.5f);
  const auto d = Hex("AA 3F B9 99 99 99 99 99 9A");
  // Exact comparison is right here, as the bytes are those of the double nearest to 0.1 and no
  // arithmetic is done.
  EXPECT_EQ(ToDouble(d, 1), 0.1);
}

// The Int3 and Long5 rows pass values too wide for their form, to show that the high bytes are
// dropped.
TEST(IoTest, EncodersIntoNewArrays) {
  struct Case {
    std::vector<uint8_t> got;
    const char* hex;
  } cases[] = {
      {ToBytesBool(true), "01"},
      {ToBytesBool(false), "00"},
      {ToBytesShort(-2), "FF FE"},
      {ToBytesUShort(65534), "FF FE"},
      {ToBytesInt3(0x12345678), "34 56 78"},
      {ToBytesInt(-2), "FF FF FF FE"},
      {ToBytesLong5(0x123456789ABCDEF0LL), "78 9A BC DE F0"},
      {ToBytesLong(0x0102030405060708LL), "01 02 03 04 05 06 07 08"},
      {ToBytesFloat(1.0f), "3F 80 00 00"},
      {ToBytesDouble(1.0), "3F F0 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(ToHex(c.got), ToHex(Hex(c.hex)));
  }
}

TEST(IoTest, EncodersIntoAnExistingArrayTouchOnlyTheirBytes) {
  // One guard byte plus fields of 2, 3, 4, 5 and 8 bytes, laid end to end at 1, 3, 6, 10 and 15,
  // make up the 23.
  std::vector<uint8_t> buf(23, 0xEE);
  SetBytesShort(buf, 1, -2);
  SetBytesInt3(buf, 3, -1);
  SetBytesInt(buf, 6, 0x01020304);
  SetBytesLong5(buf, 10, -549755813888LL);
  SetBytesLong(buf, 15, 7);
  EXPECT_EQ(ToHex(buf), ToHex(Hex("EE | FF FE | FF FF FF | 01 02 03 04 | 80 00 00 00 00 |"
                                  "00 00 00 00 00 00 00 07")));
  // Replaces the last two bytes of the long stored at 15; byte 20, just before them, has to stay
  // 00.
  SetBytes(buf, 21, Hex("AB CD"));
  // An empty source writes nothing, so the guard byte at 0 is still EE below.
  SetBytes(buf, 0, {});
  EXPECT_EQ(ToHex(buf.data() + 20, 3), "00 AB CD");
  EXPECT_EQ(buf[0], 0xEE);
}

}  // namespace
}  // namespace korvex::baselib::io
