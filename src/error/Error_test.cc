#include "error/Error.h"

#include <gtest/gtest.h>

namespace korvex {

// Outside the anonymous namespace: only exported symbols have names in the stack.
[[noreturn]] __attribute__((noinline)) void ThrowFromHere() { throw Error("KX003 broken"); }

namespace {

TEST(ErrorTest, KeepsMessageAndThrowSiteStack) {
  try {
    ThrowFromHere();
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "KX003 broken");
    const auto* err = dynamic_cast<const Error*>(&e);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Stack().find("ThrowFromHere"), std::string::npos) << err->Stack();
  }
}

}  // namespace
}  // namespace korvex
