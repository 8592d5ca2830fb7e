#include "agent/data/ZipBatch.h"

#include <gtest/gtest.h>

#include <memory>

#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::agent::data {
namespace {

namespace pack = korvex::baselib::lang::pack;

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
  EXPECT_FALSE(b.Append(*PackAt(1000), 2 * one, 5000));
  EXPECT_TRUE(b.Append(*PackAt(1001), 2 * one, 5000));
  auto first = b.Take(7, 1 << 20).Env;
  EXPECT_EQ(first->RecordCount, 2);
  EXPECT_EQ(first->Records.size(), static_cast<size_t>(2 * one));
  EXPECT_EQ(first->Time, 7);
  EXPECT_TRUE(b.Empty());

  EXPECT_FALSE(b.Append(*PackAt(9000), 2 * one, 5000)) << "the first time is that of this batch";
  EXPECT_FALSE(b.Empty());
  EXPECT_TRUE(b.Append(*PackAt(14000), 100 * one, 5000));
  auto second = b.Take(8, 1 << 20).Env;
  EXPECT_EQ(second->RecordCount, 2);
  EXPECT_EQ(second->Records.size(), static_cast<size_t>(2 * one));
}

}  // namespace
}  // namespace korvex::agent::data
