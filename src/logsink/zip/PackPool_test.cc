#include "logsink/zip/PackPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvex::logsink::zip {
namespace {

using PackPtr = PackPool::PackPtr;

PackPtr Pack(const std::string& content) {
  auto p = std::make_shared<korvex::baselib::lang::pack::LogSinkPack>();
  p->Content = content;
  return p;
}

// Only a pack nobody else reads may be handed out again, and none grown large is kept.
TEST(PackPoolTest, KeepsOnlyUnsharedSmallPacks) {
  PackPool pool;
  PackPtr shared = Pack("held elsewhere");
  PackPtr many_tags = Pack("tags");
  for (int i = 0; i <= PackPool::MAX_TAGS; ++i) many_tags->Tags.PutString(std::to_string(i), "v");
  std::vector<PackPtr> given = {
      Pack("a"), shared,    Pack(std::string(PackPool::MAX_CONTENT + 1, 'x')),
      nullptr,   many_tags, Pack("b")};
  many_tags.reset();
  pool.Give(given);
  EXPECT_TRUE(given.empty());
  EXPECT_EQ(shared.use_count(), 1) << "the pool let go of the shared pack";

  std::vector<PackPtr> out;
  EXPECT_EQ(pool.Take(out, 10), 2u);
  ASSERT_EQ(out.size(), 2u);
  std::vector<std::string> kept = {out[0]->Content, out[1]->Content};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pool.Take(out, 10), 0u);
}

TEST(PackPoolTest, BoundedAndTakenInParts) {
  PackPool pool;
  std::vector<PackPtr> given;
  for (size_t i = 0; i < PackPool::MAX_PACKS + 10; ++i) given.push_back(Pack("p"));
  pool.Give(given);
  EXPECT_EQ(pool.Size(), PackPool::MAX_PACKS);
  std::vector<PackPtr> out = {Pack("mine")};
  EXPECT_EQ(pool.Take(out, 3), 3u);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]->Content, "mine");
  EXPECT_EQ(pool.Size(), PackPool::MAX_PACKS - 3);
}

}  // namespace
}  // namespace korvex::logsink::zip
