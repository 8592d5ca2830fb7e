/*
 * Checks when a batch becomes due, by size or by pack time, and that taking it leaves no bytes,
 * counts or first time for the next one. Both tests fill a ZipBatch, take it and fill it again.
 * The pack times are given by hand, so the results do not depend on a clock.
 */
#include "agent/data/ZipBatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/compressutil/compressutil.h"

namespace korvex::agent::data {
namespace {

namespace pack = korvex::baselib::lang::pack;

// The packs carry the same single text and differ only in their time.
std::shared_ptr<pack::TextPack> PackAt(int64_t time) {
  auto p = std::make_shared<pack::TextPack>();
  p->Time = time;
  p->AddText(pack::TextRec{1, 42, "text"});
  return p;
}

// A batch taken leaves nothing behind: the next batch counts its own bytes and first time.
TEST(ZipBatchTest, EachBatchStartsAnew) {
  ZipBatch b;
  const int64_t one = static_cast<int64_t>(pack::ToBytesPack(*PackAt(1000)).size());
  // One pack is half the size limit, and the first pack of a batch has no age yet.
  EXPECT_FALSE(b.Append(*PackAt(1000), 2 * one, 5000));
  // The second pack reaches the size limit exactly; its age of 1 ms would not be enough.
  EXPECT_TRUE(b.Append(*PackAt(1001), 2 * one, 5000));
  auto first = b.Take(7, 1 << 20).Env;
  EXPECT_EQ(first->RecordCount, 2);
  EXPECT_EQ(first->Records.size(), static_cast<size_t>(2 * one));
  EXPECT_EQ(first->Time, 7);
  EXPECT_EQ(first->Carries(), pack::Contents{.packs = 2});
  EXPECT_TRUE(b.Empty());

  // Measured from the old first time of 1000, the age would be 8000 and the batch due.
  EXPECT_FALSE(b.Append(*PackAt(9000), 2 * one, 5000)) << "the first time is that of this batch";
  EXPECT_FALSE(b.Empty());
  // The size limit is now out of reach, so 14000 - 9000 = 5000 decides alone, exactly at maxWait.
  EXPECT_TRUE(b.Append(*PackAt(14000), 100 * one, 5000));
  // What the envelope carries is summed over its packs.
  pack::ProfilePack profile;
  profile.Time = 14001;
  EXPECT_TRUE(b.Append(profile, 100 * one, 5000));
  auto second = b.Take(8, 1 << 20).Env;
  EXPECT_EQ(second->RecordCount, 3);
  EXPECT_EQ(second->Carries(), (pack::Contents{.packs = 2, .transactions = 1}));
}

// A compressed batch hands its plain storage on to the next batch, which must hold only its own
// packs; a plain or failed take makes none of it over.
TEST(ZipBatchTest, NextBatchHoldsOnlyItsOwnPacks) {
  const ZipBatch::Compressor failing = [](std::span<const uint8_t>) {
    return std::optional<std::vector<uint8_t>>();
  };
  struct Case {
    std::string name;
    int64_t min_size;
    ZipBatch::Compressor zip;
    uint8_t status;
  };
  const Case cases[] = {
      {"plain", 1 << 20, {}, pack::UN_ZIPPED},
      {"gzip", 1, {}, pack::ZIPPED},
      {"failed gzip", 1, failing, pack::UN_ZIPPED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipBatch b;
    // The first batch is far larger than the second, so any bytes left behind would show in the
    // second one's size and content.
    for (int i = 0; i < 300; i++) (void)b.Append(*PackAt(1000 + i), 1 << 20, 5000);
    const auto first = b.Take(7, c.min_size, c.zip);
    EXPECT_EQ(first.Env->Status, c.status);
    EXPECT_EQ(first.Env->RecordCount, 300);

    (void)b.Append(*PackAt(9000), 1 << 20, 5000);
    (void)b.Append(*PackAt(9001), 1 << 20, 5000);
    const auto second = b.Take(8, c.min_size, c.zip);
    std::vector<uint8_t> want = pack::ToBytesPack(*PackAt(9000));
    const std::vector<uint8_t> next = pack::ToBytesPack(*PackAt(9001));
    want.insert(want.end(), next.begin(), next.end());
    EXPECT_EQ(second.Env->RecordCount, 2);
    // PlainSize counts the bytes before compression, so the same value is expected in all three
    // cases.
    EXPECT_EQ(second.PlainSize, want.size());
    EXPECT_EQ(second.Env->Status, c.status);
    const auto plain = c.status == pack::ZIPPED
                           ? korvex::baselib::util::compressutil::UnZip(second.Env->Records)
                           : std::optional(second.Env->Records);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, want);
  }
}

}  // namespace
}  // namespace korvex::agent::data
