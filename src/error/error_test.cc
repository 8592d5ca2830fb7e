#include "error/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace korvex {
namespace {

TEST(ErrnoTextTest, IsTheLibraryText) {
  // Known codes, success and a code the library has no name for.
  for (int code : {EACCES, ENOENT, EADDRINUSE, 0, 98765}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ErrnoText(code), std::string(std::strerror(code)));
  }
}

}  // namespace
}  // namespace korvex
