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

// Packs are kept in the batches they came in and handed out whole where they fit: every pack
// given comes out once, whatever batches the gives and takes cut, and the bound holds across them.
TEST(PackPoolTest, BatchesComeOutWholeOrInPartsEachPackOnce) {
  struct Case {
    const char* name;
    std::vector<size_t> gives;
    std::vector<size_t> takes;  // into an empty vector each
    std::vector<size_t> got;
  };
  const Case cases[] = {
      {"a whole batch", {4}, {4, 1}, {4, 0}},
      {"a batch larger than the take", {5}, {2, 2, 2}, {2, 2, 1}},
      {"a take across batches", {2, 3}, {4, 4}, {4, 1}},
      {"the last batch given first", {1, 3}, {3, 1}, {3, 1}},
      {"a give over the bound keeps what fits",
       {PackPool::MAX_PACKS - 2, 5},
       {2, 2048},
       {2, PackPool::MAX_PACKS - 2}},
      {"a give into a full pool",
       {PackPool::MAX_PACKS, 3},
       {PackPool::MAX_PACKS + 3},
       {PackPool::MAX_PACKS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackPool pool;
    std::vector<const void*> given;
    size_t held = 0;
    for (size_t n : c.gives) {
      std::vector<PackPtr> batch;
      for (size_t i = 0; i < n; ++i) batch.push_back(Pack("p"));
      for (const PackPtr& p : batch) given.push_back(p.get());
      pool.Give(batch);
      EXPECT_TRUE(batch.empty());
      held = std::min(held + n, PackPool::MAX_PACKS);
      EXPECT_EQ(pool.Size(), held);
    }
    std::vector<const void*> taken;
    for (size_t i = 0; i < c.takes.size(); ++i) {
      std::vector<PackPtr> out;
      EXPECT_EQ(pool.Take(out, c.takes[i]), c.got[i]);
      ASSERT_EQ(out.size(), c.got[i]);
      for (const PackPtr& p : out) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p.use_count(), 1);
        taken.push_back(p.get());
      }
      held -= c.got[i];
      EXPECT_EQ(pool.Size(), held);
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << "a pack twice";
    std::sort(given.begin(), given.end());
    EXPECT_TRUE(std::includes(given.begin(), given.end(), taken.begin(), taken.end()));
  }
}

}  // namespace
}  // namespace korvex::logsink::zip
