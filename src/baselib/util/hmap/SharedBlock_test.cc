// Objects of a batch share one block and keep it: run these under AddressSanitizer (a block freed
// too early or never) and ThreadSanitizer (objects dropped on other threads).

#include "baselib/util/hmap/SharedBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <latch>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "baselib/util/hmap/hmap_testing.h"

// Allocations made by the calling thread, to tell a block kept for reuse from a new one.
static thread_local size_t g_thread_news = 0;

__attribute__((noinline)) void* operator new(std::size_t n) {
  ++g_thread_news;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined into callers, the free looks mismatched to the compiler.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korvex::baselib::util::hmap {
namespace {

std::atomic<int>& g_alive = Counted::Alive();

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

// A batch closed alone stores its count: objects dropped before the close, none made, and the
// last one dropped after it each leave the count right (AddressSanitizer sees a block freed twice
// or never).
TEST(SharedBlockTest, ABatchClosedAloneCountsWhatItMadeAndWhatWentBeforeTheClose) {
  struct Case {
    int made;
    int dropped_open;
  };
  for (const Case c : {Case{0, 0}, Case{3, 0}, Case{3, 1}, Case{3, 3}}) {
    SCOPED_TRACE(std::to_string(c.made) + " made, " + std::to_string(c.dropped_open) + " dropped");
    std::vector<std::shared_ptr<Counted>> kept;
    SharedBlock::Batch block = SharedBlock::Open(4 * 64);
    for (int i = 0; i < c.made; ++i) kept.push_back(MakeShared<Counted>(block.get(), "x"));
    kept.erase(kept.begin(), kept.begin() + c.dropped_open);
    SharedBlock::CloseAlone(std::move(block));
    EXPECT_EQ(g_alive.load(), c.made - c.dropped_open);
    while (!kept.empty()) kept.pop_back();
    EXPECT_EQ(g_alive.load(), 0);
  }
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

// A thread keeps the larger block it freed, up to kKeptMost bytes, for its next batch that fits in
// it; a batch so served still holds only the room it asked for.
TEST(SharedBlockTest, AThreadsNextBatchTakesTheBlockItFreedWhereItFits) {
  constexpr size_t kMost = SharedBlock::kKeptMost;
  struct Case {
    const char* name;
    std::vector<size_t> freed;  // batches opened and dropped first, in turn
    size_t next;
    bool kept;
  } cases[] = {
      {"smaller batch", {1024}, 512, true},
      {"same room", {kMost}, kMost, true},
      {"larger batch", {512}, 1024, false},
      {"larger kept over smaller", {1024, 256}, 1024, true},
      {"block over the bound", {kMost + 16}, 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A thread of its own: nothing kept yet.
    std::thread([&] {
      for (size_t room : c.freed) (void)SharedBlock::Open(room);
      const size_t before = g_thread_news;
      SharedBlock::Batch block = SharedBlock::Open(c.next);
      EXPECT_EQ(g_thread_news == before, c.kept);
      EXPECT_NE(block->Take(c.next, 1), nullptr);
      EXPECT_EQ(block->Take(1, 1), nullptr);  // no more than asked for
      block->Give();
      block->Give();
    }).join();
  }
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
