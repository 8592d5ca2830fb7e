/*
 * Checks that Hex accepts separators and both letter cases, that ToHex prints the normal form, and
 * that half a byte or a non-hex letter throws.
 */
#include "test/support/Hex.h"

#include <gtest/gtest.h>

namespace korvex::test::support {
namespace {

TEST(HexTest, ParsesLayoutsWrittenByHand) {
  EXPECT_EQ(Hex("02 01 2C"), (std::vector<uint8_t>{0x02, 0x01, 0x2C}));
  EXPECT_EQ(Hex("00ff | 7f\n80"), (std::vector<uint8_t>{0x00, 0xFF, 0x7F, 0x80}));
  EXPECT_EQ(ToHex(Hex("0a0b")), "0A 0B");
  EXPECT_THROW(Hex("0"), std::invalid_argument);
  EXPECT_THROW(Hex("zz"), std::invalid_argument);
}

}  // namespace
}  // namespace korvex::test::support
