/*
 * Pins the exact error text using four different letters, so that swapped fields show, and checks
 * that what() gives the same text through a std::exception reference to the thrown copy.
 */
#include "baselib/util/exception/CustomException.h"

#include <gtest/gtest.h>

namespace korvex::baselib::util::exception {
namespace {

TEST(CustomExceptionTest, ErrorTextPutsEscapeBeforeStack) {
  const CustomException e = NewCustomException("E", "m", "s", "x");
  EXPECT_EQ(e.Error(), "name:E\n,message:m\n,esc:x\n,stack:s");
  try {
    throw e;
  } catch (const std::exception& caught) {
    EXPECT_STREQ(caught.what(), "name:E\n,message:m\n,esc:x\n,stack:s");
  }
}

}  // namespace
}  // namespace korvex::baselib::util::exception
