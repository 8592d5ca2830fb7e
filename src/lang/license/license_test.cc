#include "lang/license/license.h"

#include <gtest/gtest.h>

#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::lang::license {
namespace {

using test::support::Hex;
using test::support::ToHex;

TEST(LicenseTest, Parse) {
  struct Case {
    const char* name;
    const char* access_key;
    int64_t pcode;
    const char* key_hex;
  };
  // Layout 1 (two parts): 04 00003039 | 05 0102030405 | 00 x5, i.e. decimal 12345 as 4 bytes,
  // then a 5-byte blob.
  // Layout 2 (two parts): 80 0000000000000100 | 02 ABCD | 00 x4: a decimal with length byte 128
  // (8 bytes follow: 256), then a 2-byte blob; its first part is negative.
  // Layout 3 (one part): 00 | FF 0003 AABBCC | 00: project code 0, a blob with a uint16 length.
  const Case cases[] = {
      {"empty key", "", 0, ""},
      {"zero part", "0", 0, ""},
      {"decimal parts", "288230583266771202-217304179578765312", 12345, "01 02 03 04 05"},
      {"base-32 parts", "x800060sga082-x610500000000", 12345, "01 02 03 04 05"},
      {"mixed parts, upper-case digits", "x800060SGA082-217304179578765312", 12345,
       "01 02 03 04 05"},
      {"leading dash gives an empty first part", "-9223372036854775807-72057594037927936", 0, ""},
      {"negative base-32 part", "z7vvvvvvvvvvvv-xlbpk000000", 256, "AB CD"},
      {"blob with uint16 length", "x1vo00elbnj00", 0, "AA BB CC"},
      {"trailing parts ignored", "x1vo00elbnj00-99-x1", 0, "AA BB CC"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto key = Parse(tc.access_key);
    EXPECT_EQ(key.PCODE, tc.pcode);
    EXPECT_EQ(ToHex(key.SECURE_KEY), ToHex(Hex(tc.key_hex)));
  }
}

TEST(LicenseTest, DecimalAndBase32PartsGiveTheSameBytes) {
  // 03 040500 | 00 | 000000: a 3-byte decimal, then an empty blob.
  EXPECT_EQ(Parse("x610500000000").PCODE, 0x040500);
  EXPECT_EQ(Parse("217304179578765312").PCODE, 0x040500);
  EXPECT_EQ(Parse("X610500000000").PCODE, 0);  // only a lower-case "x" marks base 32
}

TEST(LicenseTest, KeyEndingBeforeTheBlobFails) {
  // Length byte 8: the decimal takes bytes 1-8 of an 8-byte string, so the blob starts at the end.
  EXPECT_THROW(Parse("xg00000000001"), Error);
}

}  // namespace
}  // namespace korvex::lang::license
