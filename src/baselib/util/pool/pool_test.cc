#include "baselib/util/pool/pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "test/support/Resident.h"

namespace korvex::baselib::util::pool {
namespace {

using korvex::test::support::Resident;

// Small blocks a thread made and freed in the order that leaves them free at the top of its
// arena, as a flood's packs are, once a large block has come and gone (an 8 MiB unix datagram, a
// large OTLP request), as in any agent that has run a while: the heap goes back to the system.
TEST(PinHeapThresholdsTest, AFloodsHeapGoesBackAfterALargeBlockCameAndWent) {
  if (!Resident::ResetPeak()) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
  PinHeapThresholds();
  {
    std::vector<char> large(24 << 20, 1);
    ASSERT_EQ(large.back(), 1);
  }
  const int64_t before = Resident::Read().now;
  std::thread flood([] {
    std::vector<void*> blocks(16 << 10);
    for (void*& b : blocks) {
      b = std::malloc(1024);
      std::memset(b, 1, 1024);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  });
  flood.join();
  EXPECT_LT(Resident::Read().now - before, 4 << 10) << "KiB resident, " << before << " before";
}

}  // namespace
}  // namespace korvex::baselib::util::pool
