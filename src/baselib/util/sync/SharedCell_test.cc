/*
 * Checks what a reader of the cell may rely on. A loaded pointer keeps its record alive after a
 * replacement, and a replaced record's destructor can call load() because store() drops the old
 * pointer after unlocking. The last test sets three readers against one writer; the readers only
 * count what they see wrong, and the main thread checks the counts after joining them.
 */
#include "baselib/util/sync/SharedCell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace korvex::baselib::util::sync {
namespace {

TEST(SharedCellTest, HoldsWhatWasStored) {
  SharedCell<int> empty;
  EXPECT_EQ(empty.load(), nullptr);

  SharedCell<int> cell(std::make_shared<const int>(1));
  const std::shared_ptr<const int> first = cell.load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, 1);
  cell.store(std::make_shared<const int>(2));
  EXPECT_EQ(*cell.load(), 2);
  EXPECT_EQ(*first, 1);  // a reader's copy outlives the swap
  cell.store(nullptr);
  EXPECT_EQ(cell.load(), nullptr);
}

// The replaced record's last owner may be its cell: its destructor must be free to read the cell.
TEST(SharedCellTest, ReplacedRecordIsReleasedOutsideTheLock) {
  struct Probe {
    SharedCell<Probe>* cell;
    int* seen;
    ~Probe() {
      // A null cell makes the destructor do nothing. The last probe stored needs this, since it is
      // released while the cell itself is being destroyed.
      if (cell != nullptr) *seen = cell->load() != nullptr ? 1 : 0;
    }
  };
  int seen = -1;
  SharedCell<Probe> cell;
  cell.store(std::make_shared<const Probe>(Probe{&cell, &seen}));
  cell.store(std::make_shared<const Probe>(Probe{nullptr, nullptr}));
  EXPECT_EQ(seen, 1);
}

// Records are two fields written together: a reader never sees one from each.
TEST(SharedCellTest, ReadersSeeWholeRecordsWhileAWriterSwaps) {
  struct Pair {
    int64_t a;
    int64_t b;
  };
  constexpr int64_t kStores = 20000;
  SharedCell<Pair> cell(std::make_shared<const Pair>(Pair{0, 0}));
  std::atomic<bool> done{false};
  std::atomic<int64_t> torn{0};
  std::atomic<int64_t> backwards{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        const std::shared_ptr<const Pair> p = cell.load();
        if (p->a != p->b) torn++;
        // The single writer stores rising values, so loads of 5, 5, 9 are fine, while 9 then 5
        // counts once.
        if (p->a < last) backwards++;
        last = p->a;
      }
    });
  }
  for (int64_t i = 1; i <= kStores; i++) cell.store(std::make_shared<const Pair>(Pair{i, i}));
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(cell.load()->a, kStores);
}

}  // namespace
}  // namespace korvex::baselib::util::sync
