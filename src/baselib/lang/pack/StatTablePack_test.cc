// StatRemoteIpPack and StatUserAgentPack.
#include "baselib/lang/pack/StatTablePack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/StatRemoteIpPack.h"
#include "baselib/lang/pack/StatUserAgentPack.h"
#include "baselib/lang/pack/pack_testing.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
using packtest::Written;

// Checks the layout on an empty and a one-entry table, then a round trip in which a repeated key
// must stay one entry.
TEST(StatTablePackTest, WritesCountThenKeyAndCountPairs) {
  StatRemoteIpPack empty;
  EXPECT_EQ(ToHex(Written(empty)), ToHex(Hex(std::string(kZeroHeader) + "00")));

  StatRemoteIpPack p;
  // The address does not fit a positive int32, so the cast makes the key negative; its bits stay
  // the same and the four bytes go out in address order.
  const int32_t k = static_cast<int32_t>(0xC0A80001);  // 192.168.0.1
  (void)p.IpTable.AddNoOver(k, 3);
  EXPECT_EQ(ToHex(Written(p)),
            ToHex(Hex(std::string(kZeroHeader) + "01 01 | C0 A8 00 01 | 00 00 00 03")));

  StatUserAgentPack u;
  (void)u.UserAgents.AddNoOver(-1, 1);
  (void)u.UserAgents.AddNoOver(5, 2);
  (void)u.UserAgents.AddNoOver(-1, 1);
  std::unique_ptr<Pack> back = ToPack(ToBytesPack(u));
  auto& r = static_cast<StatUserAgentPack&>(*back);
  // The second count for -1 raised the existing entry to 2 and left it in first place, so the
  // order is that of first insertion.
  EXPECT_EQ(r.UserAgents.KeyArray(), (std::vector<int32_t>{-1, 5}));
  EXPECT_EQ(r.UserAgents.Get(-1), 2);
}

// 600 pairs, keys 1..600 with count = key.
std::vector<uint8_t> SixHundred() {
  io::DataOutputX out;
  out.WriteBytes(Hex(kZeroHeader)).WriteDecimal(600);
  for (int32_t k = 1; k <= 600; k++) out.WriteInt(k).WriteInt(k);
  return out.TakeByteArray();
}

// Read uses Put, which evicts the oldest entry of a full table, while counting uses AddNoOver,
// which refuses the new key. The same 600 keys therefore leave different survivors.
TEST(StatTablePackTest, ReadingBeyondTheMaximumKeepsTheLastEntries) {
  const std::vector<uint8_t> bytes = SixHundred();
  StatUserAgentPack fresh;
  io::DataInputX in(bytes);
  fresh.Read(in);
  const std::vector<int32_t> keys = fresh.UserAgents.KeyArray();
  ASSERT_EQ(keys.size(), 500u);
  // With room for 500 entries, the last 100 puts push out keys 1 to 100.
  EXPECT_EQ(keys.front(), 101);
  EXPECT_EQ(keys.back(), 600);

  // A table filled before the read keeps what the read does not push out.
  StatRemoteIpPack filled;
  (void)filled.IpTable.AddNoOver(-9, 1);
  io::DataInputX again(bytes);
  filled.Read(again);
  // The 600 pairs join the entry already there, and the larger limit of this table evicts nothing,
  // so -9 stays first.
  EXPECT_EQ(filled.IpTable.Size(), 601);
  EXPECT_EQ(filled.IpTable.GetFirstKey(), -9);

  // While counting, a full table refuses new keys instead of evicting.
  StatUserAgentPack counting;
  for (int32_t k = 1; k <= 600; k++) (void)counting.UserAgents.AddNoOver(k, 1);
  EXPECT_EQ(counting.UserAgents.Size(), 500);
  // Keys 1 to 500 filled the table and 501 to 600 were turned away.
  EXPECT_EQ(counting.UserAgents.GetFirstKey(), 1);
}

// Transaction threads count into the table while the statistics thread writes it: every write
// decodes whole (count and pairs agree), no count ever goes backwards between writes, and the
// write after the counting holds every count.
TEST(StatTablePackTest, WritesAConsistentSnapshotWhileThreadsCount) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 50;
  constexpr int kRounds = 400;
  StatRemoteIpPack p;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        // Each thread has its own keys: thread 1 counts 1, 5, 9 and so on up to 197. Together they
        // cover 0 to 199, and no key can pass kRounds.
        for (int k = 0; k < kKeys; k++) (void)p.IpTable.AddNoOver(k * kThreads + t, 1);
      }
      // Comes after the thread's last count, so once running is 0 all counts are in the table.
      running.fetch_sub(1);
    });
  }

  // Indexed directly by key, which works because the keys run from 0 to 199 without gaps.
  std::vector<int32_t> last(kKeys * kThreads, 0);
  int snapshots = 0;
  auto check = [&](bool final_write) {
    const std::vector<uint8_t> bytes = Written(p);
    StatRemoteIpPack got;
    io::DataInputX in(bytes);
    got.Read(in);
    // A written count below the number of pairs would leave bytes unread here.
    EXPECT_EQ(in.Available(), 0) << "count and pairs disagree";
    int64_t total = 0;
    for (const int32_t key : got.IpTable.KeyArray()) {
      const int32_t count = got.IpTable.Get(key);
      EXPECT_GE(count, last[key]) << "key " << key << " went backwards";
      EXPECT_LE(count, kRounds);
      last[key] = count;
      total += count;
    }
    if (final_write) {
      EXPECT_EQ(got.IpTable.Size(), kKeys * kThreads);
      // 4 threads times 50 keys times 400 rounds makes 80000, so a single lost increment shows.
      EXPECT_EQ(total, int64_t{kThreads} * kKeys * kRounds);
    }
    snapshots++;
  };
  // The body runs at least once even if the threads have already finished; with the final check
  // that gives the two snapshots expected below.
  do {
    check(false);
  } while (running.load() > 0);
  // The exact totals hold only after all threads have ended, so the joins come before the final
  // check.
  for (auto& w : writers) w.join();
  check(true);
  EXPECT_GE(snapshots, 2);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
