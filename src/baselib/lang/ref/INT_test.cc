// BYTE and INT.

#include "baselib/lang/ref/INT.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "baselib/lang/ref/BYTE.h"

namespace korvex::baselib::lang::ref {
namespace {

TEST(RefTest, HashCodeAndEquals) {
  EXPECT_EQ(INT((int64_t{1} << 32) + 5).HashCode(), 5);
  EXPECT_EQ(INT(-1).HashCode(), -1);
  EXPECT_EQ(INT(0xFFFFFFFFLL).HashCode(), -1);
  EXPECT_EQ(BYTE(255).HashCode(), 255);
  INT a(7);
  INT b(7);
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(nullptr));
  auto c = NewBYTE(3);
  c->Value = 4;  // a callee sets it for its caller
  EXPECT_TRUE(c->Equals(NewBYTE(4).get()));
  EXPECT_FALSE(c->Equals(nullptr));
}

}  // namespace
}  // namespace korvex::baselib::lang::ref
