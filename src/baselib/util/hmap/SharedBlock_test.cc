// Objects of a batch share one block and keep it: run these under AddressSanitizer (a block freed
// too early or never) and ThreadSanitizer (objects dropped on other threads).

#include "baselib/util/hmap/SharedBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvex::baselib::util::hmap {
namespace {

std::atomic<int> g_alive{0};

struct Counted {
  explicit Counted(std::string t) : text(std::move(t)) { ++g_alive; }
  ~Counted() { --g_alive; }
  std::string text;
};

TEST(SharedBlockTest, ObjectsOutliveTheBatchAndThoseBeyondItsRoomTakeOrdinaryMemory) {
  std::vector<std::shared_ptr<Counted>> kept;
  SharedBlock* seen = nullptr;
  {
    SharedBlock::Batch block = SharedBlock::Open(3 * 64);
    seen = block.get();
    for (int i = 0; i < 6; ++i) {
      kept.push_back(MakeShared<Counted>(block.get(), "object " + std::to_string(i)));
    }
    EXPECT_TRUE(seen->Holds(kept[0].get()));
    EXPECT_FALSE(seen->Holds(kept[5].get()));  // past the room
    kept.erase(kept.begin() + 1);              // dropped while the batch is open
  }
  ASSERT_EQ(g_alive.load(), 5);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->text, "object " + std::to_string(i == 0 ? 0 : i + 1));
  }
  kept.clear();
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(SharedBlockTest, AnEmptyBatchAndABatchWhoseObjectsAreAllGoneFreeTheirBlock) {
  { SharedBlock::Batch block = SharedBlock::Open(256); }
  {
    SharedBlock::Batch block = SharedBlock::Open(256);
    (void)MakeShared<Counted>(block.get(), "dropped at once");
  }
  EXPECT_EQ(g_alive.load(), 0);
  // Without a block the object is an ordinary one.
  EXPECT_EQ(MakeShared<Counted>(nullptr, "plain")->text, "plain");
}

TEST(SharedBlockTest, ObjectsOfTwoBlocksDroppedInTurnOnOneThreadAndTheRestOnAnother) {
  std::vector<std::shared_ptr<Counted>> a, b;
  {
    SharedBlock::Batch ba = SharedBlock::Open(4 * 64);
    SharedBlock::Batch bb = SharedBlock::Open(4 * 64);
    for (int i = 0; i < 4; ++i) {
      a.push_back(MakeShared<Counted>(ba.get(), "a"));
      b.push_back(MakeShared<Counted>(bb.get(), "b"));
    }
  }
  for (int i = 0; i < 3; ++i) {  // each drop moves this thread's pending count to the other block
    a.pop_back();
    b.pop_back();
  }
  std::thread([a = std::move(a), b = std::move(b)]() mutable {
    a.clear();
    b.clear();
  }).join();
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(SharedBlockTest, ObjectsDroppedOnOtherThreadsAsTheBatchClosesFreeTheBlockOnce) {
  for (int round = 0; round < 50; ++round) {
    std::latch start(3);
    std::vector<std::thread> threads;
    {
      SharedBlock::Batch block = SharedBlock::Open(8 * 64);
      for (int t = 0; t < 2; ++t) {
        std::vector<std::shared_ptr<Counted>> mine;
        for (int i = 0; i < 6; ++i) mine.push_back(MakeShared<Counted>(block.get(), "x"));
        threads.emplace_back([v = std::move(mine), &start]() mutable {
          start.arrive_and_wait();
          v.clear();
        });
      }
      start.arrive_and_wait();
    }  // closed while the threads drop their objects
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_alive.load(), 0);
  }
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
