#include "logsink/zip/PackPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvex::logsink::zip {
namespace {

using PackPtr = PackPool::PackPtr;

PackPtr Pack(const std::string& content) {
  auto p = std::make_shared<korvex::baselib::lang::pack::LogSinkPack>();
  p->Content = content;
  return p;
}

// Packs grown large are released, not handed out again for a short line.
TEST(PackPoolTest, KeepsOnlySmallPacks) {
  PackPool pool;
  PackPtr many_tags = Pack("tags");
  for (int i = 0; i <= PackPool::MAX_TAGS; ++i) many_tags->Tags.PutString(std::to_string(i), "v");
  PackPtr many_fields = Pack("fields");
  for (int i = 0; i <= PackPool::MAX_TAGS; ++i) {
    many_fields->Fields.PutString(std::to_string(i), "v");
  }
  std::vector<PackPtr> given = {Pack("a"),
                                Pack(std::string(PackPool::MAX_CONTENT + 1, 'x')),
                                nullptr,
                                std::move(many_tags),
                                std::move(many_fields),
                                Pack("b")};
  pool.Give(given);
  EXPECT_TRUE(given.empty());

  std::vector<PackPtr> out = {Pack("mine")};
  EXPECT_EQ(pool.Take(out, 10), 2u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->Content, "mine") << "a take appends";
  std::vector<std::string> kept = {out[1]->Content, out[2]->Content};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pool.Take(out, 10), 0u);
}

// The road's shape: the zip thread gives, a watcher's thread takes. Whatever the giver handed
// over beyond what it keeps of its own reaches the taker, each pack once, within the bound.
TEST(PackPoolTest, PacksGivenOnOneThreadAreTakenOnAnotherWithinTheBound) {
  struct Case {
    const char* name;
    size_t given;
    size_t batch;  // packs a give hands over
  };
  const Case cases[] = {
      {"fewer than a thread keeps", PackPool::OWN_PACKS / 2, 16},
      {"a few batches", 4 * PackPool::OWN_PACKS, PackPool::OWN_PACKS},
      {"one give past the bound", PackPool::MAX_PACKS + 2 * PackPool::OWN_PACKS, SIZE_MAX},
      {"many small gives past the bound", PackPool::MAX_PACKS + 3 * PackPool::OWN_PACKS, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackPool pool;
    std::set<const void*> given;
    std::thread giver([&] {
      std::vector<PackPtr> batch;
      for (size_t i = 0; i < c.given; ++i) {
        batch.push_back(Pack("p"));
        given.insert(batch.back().get());
        if (batch.size() == c.batch || i + 1 == c.given) pool.Give(batch);
      }
    });
    giver.join();

    std::vector<PackPtr> out;
    const size_t taken = pool.Take(out, SIZE_MAX);
    ASSERT_EQ(taken, out.size());
    EXPECT_LE(taken, PackPool::MAX_PACKS);
    const size_t least = c.given > PackPool::OWN_PACKS ? c.given - PackPool::OWN_PACKS : 0;
    // Packs are kept in the batches they were given in: the bound is filled by whole ones.
    const size_t unit = std::min(c.batch, PackPool::OWN_PACKS);
    EXPECT_GE(taken, std::min(least, PackPool::MAX_PACKS / unit * unit));
    std::set<const void*> seen;
    for (const PackPtr& p : out) {
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(given.count(p.get())) << "a pack nobody gave";
      EXPECT_TRUE(seen.insert(p.get()).second) << "a pack twice";
    }
  }
}

// A watcher takes part of what is kept at a time; the rest stays for its next take.
TEST(PackPoolTest, TakenInParts) {
  PackPool pool;
  std::vector<PackPtr> given;
  for (int i = 0; i < 5; ++i) given.push_back(Pack(std::to_string(i)));
  pool.Give(given);
  std::vector<PackPtr> out;
  EXPECT_EQ(pool.Take(out, 2), 2u);
  EXPECT_EQ(pool.Take(out, 2), 2u);
  EXPECT_EQ(pool.Take(out, 2), 1u);
  ASSERT_EQ(out.size(), 5u);
  std::set<std::string> contents;
  for (const PackPtr& p : out) contents.insert(p->Content);
  EXPECT_EQ(contents.size(), 5u);
}

}  // namespace
}  // namespace korvex::logsink::zip
