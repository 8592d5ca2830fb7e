#include "main/main.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include "test/support/Resident.h"

namespace korvex::main {
namespace {

// Runs the entry for its version, then exits 0 when a block of 2 MiB is mapped on its own, as
// the allocator's count of mapped blocks shows.
[[noreturn]] void VersionThenMapABlock() {
  char program[] = "korvex";
  char version[] = "-v";
  char* argv[] = {program, version, nullptr};
  if (Main(2, argv) != 0) ::_exit(2);
  const size_t before = ::mallinfo2().hblks;
  // Kept where the compiler cannot see it go, so that the allocation is made.
  static void* volatile block;
  block = std::malloc(2 << 20);
  const size_t after = ::mallinfo2().hblks;
  std::free(block);
  ::_exit(after == before + 1 ? 0 : 1);
}

// The entry fixes the allocator's thresholds before anything else, whatever the process had: as
// glibc leaves them once a large block has come and gone, a block of 2 MiB would stay in the
// heap, where a flood's free pages are not given back; fixed, it is mapped on its own.
TEST(MainTest, FixesTheHeapThresholdsFirst) {
  if (korvex::test::support::kSanitized) {
    GTEST_SKIP() << "a sanitizer's allocator has thresholds of its own";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
        VersionThenMapABlock();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvex::main
