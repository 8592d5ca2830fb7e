#include "baselib/util/queue/RequestDoubleQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test/support/FakeClock.h"
#include "test/support/Wait.h"

namespace korvex::baselib::util::queue {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DoubleQueueTest : public ::testing::Test {
 protected:
  DoubleQueueTest() {
    q.failed1 = [this](const char* v) { calls.push_back(std::string("failed1:") + v); };
    q.overflowed1 = [this](const char* v) { calls.push_back(std::string("overflowed1:") + v); };
    q.failed2 = [this](const char* v) { calls.push_back(std::string("failed2:") + v); };
    q.overflowed2 = [this](const char* v) { calls.push_back(std::string("overflowed2:") + v); };
  }

  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (const char* v = q.GetNoWait()) out.emplace_back(v);
    return out;
  }

  RequestDoubleQueue<const char*> q{2, 3};
  std::vector<std::string> calls;
};

TEST_F(DoubleQueueTest, ListOneIsAlwaysServedFirst) {
  ASSERT_TRUE(q.Put2("x"));
  ASSERT_TRUE(q.Put1("y"));
  EXPECT_STREQ(q.Get(), "y");
  EXPECT_STREQ(q.Get(), "x");

  ASSERT_TRUE(q.Put2("p"));
  ASSERT_TRUE(q.Put2("q"));
  ASSERT_TRUE(q.Put1("a"));
  EXPECT_STREQ(q.GetNoWait(), "a");
  ASSERT_TRUE(q.Put1("b"));
  EXPECT_STREQ(q.GetTimeout(0), "b");
  EXPECT_THAT(Drain(), ElementsAre("p", "q"));
  EXPECT_EQ(q.GetNoWait(), nullptr);
}

TEST_F(DoubleQueueTest, EachListHasItsOwnCapacityAndCallbacks) {
  EXPECT_TRUE(q.Put1("a1"));
  EXPECT_TRUE(q.Put1("b1"));
  EXPECT_FALSE(q.Put1("c1"));
  EXPECT_FALSE(q.PutForce1("d1"));
  for (const char* v : {"a2", "b2", "c2"}) EXPECT_TRUE(q.Put2(v));
  EXPECT_FALSE(q.Put2("d2"));
  EXPECT_FALSE(q.PutForce2("e2"));
  EXPECT_THAT(calls, ElementsAre("failed1:c1", "overflowed1:a1", "failed2:d2", "overflowed2:a2"));
  EXPECT_EQ(q.Size1(), 2);
  EXPECT_EQ(q.Size2(), 3);
  EXPECT_EQ(q.Size(), 5);
  EXPECT_EQ(q.ToString1(), "b1,d1");
  EXPECT_EQ(q.ToString2(), "b2,c2,e2");
  EXPECT_THAT(Drain(), ElementsAre("b1", "d1", "b2", "c2", "e2"));
}

TEST_F(DoubleQueueTest, SetCapacityAndClear) {
  EXPECT_EQ(q.GetCapacity1(), 2);
  EXPECT_EQ(q.GetCapacity2(), 3);
  q.SetCapacity(0, 1);
  EXPECT_EQ(q.GetCapacity1(), 0);
  EXPECT_EQ(q.GetCapacity2(), 1);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(q.Put1("a"));
  EXPECT_TRUE(q.Put2("b"));
  EXPECT_FALSE(q.Put2("c"));
  q.Clear();
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(q.GetNoWait(), nullptr);
  EXPECT_THAT(calls, ElementsAre("failed2:c"));
}

TEST_F(DoubleQueueTest, GetBlocksUntilEitherListHoldsAnElement) {
  for (bool second : {false, true}) {
    SCOPED_TRACE(second);
    auto taken = std::async(std::launch::async, [this] { return std::string(q.Get()); });
    EXPECT_EQ(taken.wait_for(milliseconds(30)), std::future_status::timeout);
    ASSERT_TRUE(second ? q.Put2("two") : q.Put1("one"));
    ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(taken.get(), second ? "two" : "one");
  }
}

TEST_F(DoubleQueueTest, NotifiedTakeServesListOneFirstAndCloseEndsIt) {
  auto taken = std::async(std::launch::async, [this] { return std::string(q.GetWait(3600000)); });
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  ASSERT_TRUE(q.Put2("two"));
  EXPECT_EQ(taken.get(), "two");
  ASSERT_TRUE(q.Put2("b"));
  ASSERT_TRUE(q.Put1("a"));
  EXPECT_STREQ(q.GetWait(0), "a");
  auto blocked = std::async(std::launch::async, [this] {
    const char* first = q.Get();
    return std::make_pair(std::string(first), q.GetWait(3600000));
  });
  EXPECT_EQ(blocked.wait_for(milliseconds(20)), std::future_status::timeout);
  q.Close();
  const auto [first, second] = blocked.get();
  EXPECT_EQ(first, "b");
  EXPECT_EQ(second, nullptr);
  EXPECT_FALSE(q.Put1("c"));
  EXPECT_FALSE(q.PutForce2("d"));
  EXPECT_THAT(calls, ElementsAre("failed1:c", "overflowed2:d"));
  EXPECT_EQ(q.Get(), nullptr);
}

TEST_F(DoubleQueueTest, BatchTakeWaitsForTheFirstThenTakesInSingleTakeOrderUpToMax) {
  q.SetCapacity(0, 0);
  std::vector<const char*> out;
  auto taken = std::async(std::launch::async, [this, &out] {
    return q.GetWaitBatch(out, 4, 3600000, [] { return false; });
  });
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  ASSERT_TRUE(q.Put2("x"));
  ASSERT_EQ(taken.get(), 1u);
  EXPECT_THAT(out, ElementsAre(::testing::StrEq("x")));

  out.clear();
  for (const char* v : {"p", "q"}) ASSERT_TRUE(q.Put2(v));
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(q.Put1(v));
  EXPECT_EQ(q.GetWaitBatch(out, 4, 0, [] { return false; }), 4u);
  EXPECT_THAT(std::vector<std::string>(out.begin(), out.end()), ElementsAre("a", "b", "c", "p"));
  EXPECT_THAT(Drain(), ElementsAre("q"));
  out.clear();
  EXPECT_EQ(q.GetWaitBatch(out, 4, 0, [] { return false; }), 0u);
  EXPECT_THAT(out, IsEmpty());
}

// A batch take in a stream waits for more after the first element: only the put that makes
// `wake_at` queued or half the byte bound held, an urgent put or Close ends the wait early, and a
// full batch already there is not waited for.
TEST_F(DoubleQueueTest, BatchTakeWaitsForAFillUntilThePutThatMakesItUp) {
  q.SetCapacity(0, 0);
  using Fill = RequestDoubleQueue<const char*>::Fill;
  // Long enough that only a wake ends it, short enough that a missed one fails instead of hanging.
  const Fill longer{seconds(30), 3};
  std::vector<const char*> out;
  auto taken = std::async(std::launch::async, [&] {
    return q.GetWaitBatch(out, 4, 3600000, longer, [] { return false; });
  });
  ASSERT_TRUE(q.Put1("a"));
  ASSERT_TRUE(q.Put2("b"));
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  ASSERT_TRUE(q.Put1("c"));
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 3u);
  EXPECT_THAT(std::vector<std::string>(out.begin(), out.end()), ElementsAre("a", "c", "b"));

  // A full batch is there: taken at once.
  out.clear();
  for (const char* v : {"d", "e", "f", "g", "h"}) ASSERT_TRUE(q.Put1(v));
  taken = std::async(std::launch::async,
                     [&] { return q.GetWaitBatch(out, 4, 0, longer, [] { return false; }); });
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 4u);
  EXPECT_THAT(Drain(), ElementsAre("h"));

  // The wait ends by itself with what is there.
  out.clear();
  ASSERT_TRUE(q.Put1("z"));
  EXPECT_EQ(q.GetWaitBatch(out, 4, 0, Fill{milliseconds(5), 3}, [] { return false; }), 1u);

  // The stop is looked at only while a fill is waited for, under the lock: once it was, the
  // next put comes while the take waits.
  std::atomic<bool> in_fill{false};
  auto wait_in_fill = [&](Fill fill) {
    in_fill = false;
    taken = std::async(std::launch::async, [&, fill] {
      return q.GetWaitBatch(out, 4, 0, fill, [&] { return in_fill.exchange(true), false; });
    });
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!in_fill && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(in_fill);
  };

  // An urgent element ends it.
  out.clear();
  q.urgent = [](const char* v) { return v[0] == '!'; };
  ASSERT_TRUE(q.Put1("i"));
  wait_in_fill(longer);
  ASSERT_TRUE(q.Put2("!"));
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 2u);

  // Half a list's own capacity ends it, whatever fill the taker waits for: the wait must not make
  // that list refuse or drop a put.
  out.clear();
  q.SetCapacity(100, 4);
  ASSERT_TRUE(q.Put1("m"));
  wait_in_fill(Fill{seconds(30), 100});
  ASSERT_TRUE(q.Put2("n"));
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  ASSERT_TRUE(q.Put2("o"));
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 3u);
  q.SetCapacity(0, 0);

  // Half the byte bound held ends it.
  out.clear();
  q.weight = [](const char* v) { return static_cast<int64_t>(std::strlen(v)); };
  q.SetMaxBytes(8);
  ASSERT_TRUE(q.Put1("kk"));
  wait_in_fill(Fill{seconds(30), 100});
  ASSERT_TRUE(q.Put2("ll"));
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 2u);

  // Close ends it.
  out.clear();
  ASSERT_TRUE(q.Put1("j"));
  taken = std::async(std::launch::async,
                     [&] { return q.GetWaitBatch(out, 4, 0, longer, [] { return false; }); });
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  q.Close();
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 1u);
}

TEST_F(DoubleQueueTest, TimedTakePollsBothLists) {
  korvex::test::support::FakeClock clock(1700000000000);
  auto taken = std::async(std::launch::async, [this] { return q.GetTimeout(5000); });
  ASSERT_TRUE(clock.WaitForSleeps(1, seconds(10)));
  EXPECT_EQ(clock.Sleeps().at(0), 1666);
  ASSERT_TRUE(q.Put2("x"));
  clock.Advance(1666);
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_STREQ(taken.get(), "x");
}

// The byte count follows each element's weight as it was put, even when the element grows while
// queued; every way out (single take, batch take, drop, clear) gives back exactly what came in.
TEST(DoubleQueueBytesTest, CountsEachElementByItsWeightWhenPut) {
  using Text = std::shared_ptr<std::string>;
  RequestDoubleQueue<Text> q(3, 3);
  std::vector<std::string> dropped;
  q.weight = [](const Text& v) { return static_cast<int64_t>(v->size()); };
  q.overflowed1 = [&](Text v) { dropped.push_back(*v); };
  q.failed2 = [&](Text v) { dropped.push_back("refused " + *v); };
  auto text = [](size_t n, char c) { return std::make_shared<std::string>(n, c); };

  Text grows = text(10, 'a');
  ASSERT_TRUE(q.Put1(grows));
  ASSERT_TRUE(q.Put2(text(20, 'b')));
  ASSERT_TRUE(q.Put2(nullptr));  // weighs nothing
  EXPECT_EQ(q.Bytes(), 30);
  grows->append(1000, 'a');
  for (size_t n : {1, 2}) ASSERT_TRUE(q.PutForce1(text(n, 'c')));
  EXPECT_FALSE(q.PutForce1(text(3, 'c')));
  EXPECT_THAT(dropped, ElementsAre(std::string(1010, 'a')));  // its 10 bytes go
  EXPECT_EQ(q.Bytes(), 26);

  std::vector<Text> out;
  ASSERT_EQ(q.GetWaitBatch(out, 4, 0, [] { return false; }), 4u);
  EXPECT_EQ(q.Bytes(), 0);  // the nullptr of list 2 is left
  EXPECT_EQ(q.Size2(), 1);

  // With a bound, an element is taken while the queue holds no bytes, refused beyond it after.
  q.SetMaxBytes(25);
  ASSERT_TRUE(q.Put2(text(40, 'd')));
  EXPECT_FALSE(q.Put2(text(1, 'e')));
  EXPECT_EQ(dropped.back(), "refused e");
  EXPECT_EQ(q.GetNoWait(), nullptr);
  EXPECT_EQ(q.GetNoWait()->size(), 40u);
  ASSERT_TRUE(q.Put2(text(25, 'f')));
  EXPECT_EQ(q.Bytes(), 25);
  q.Clear();
  EXPECT_EQ(q.Bytes(), 0);
}

// An offer waits while list 1 is full by count or the byte bound leaves it no room, and goes in
// as soon as a take makes room; refused when its time passes or the queue closes, it stays with
// its caller, and failed1 never hears of it.
TEST(DoubleQueueBytesTest, PutTimeoutWaitsForRoomAndRefusesWithoutTheCallback) {
  using Text = std::shared_ptr<std::string>;
  struct Case {
    const char* name;
    int64_t capacity1;
    int64_t max_bytes;
  };
  const Case cases[] = {{"list 1 full", 1, 0}, {"no room within the byte bound", 10, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestDoubleQueue<Text> q(c.capacity1, 10);
    q.weight = [](const Text& v) { return static_cast<int64_t>(v->size()); };
    q.SetMaxBytes(c.max_bytes);
    int failed = 0;
    q.failed1 = [&](Text) { failed++; };
    ASSERT_TRUE(q.Put1(std::make_shared<std::string>("aaaa")));
    Text offered = std::make_shared<std::string>("bbbb");
    EXPECT_FALSE(q.PutTimeout1(offered, 0, [] { return false; }));
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(*offered, "bbbb");

    // The offer's look at its stop tells that it waits; the take wakes it.
    std::atomic<bool> waiting{false};
    const auto waits = [&] {
      waiting = true;
      return false;
    };
    auto put = std::async(std::launch::async, [&] { return q.PutTimeout1(offered, 60000, waits); });
    ASSERT_TRUE(korvex::test::support::Eventually([&] { return waiting.load(); }));
    EXPECT_STREQ(q.GetNoWait()->c_str(), "aaaa");
    ASSERT_EQ(put.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_TRUE(put.get());
    EXPECT_EQ(q.Size1(), 1);

    waiting = false;
    Text late = std::make_shared<std::string>("cccc");
    auto closed = std::async(std::launch::async, [&] { return q.PutTimeout1(late, 60000, waits); });
    ASSERT_TRUE(korvex::test::support::Eventually([&] { return waiting.load(); }));
    q.Close();
    ASSERT_EQ(closed.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_FALSE(closed.get());
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(*late, "cccc");
    EXPECT_EQ(failed, 0);
  }
}

// What is given back goes behind the leading elements the rule names and before the rest, in its
// order, whatever list 1's capacity and the byte bound, and counts in the bytes held; a closed
// queue takes none.
TEST(DoubleQueueBytesTest, PutFrontBehindKeepsTheNamedLeadFirstWhateverTheBounds) {
  using Text = std::shared_ptr<std::string>;
  const auto older = [](const Text& t) { return t->starts_with("old"); };
  struct Case {
    const char* name;
    std::vector<std::string> queued;  // list 1, oldest first
    std::vector<std::string> want;
  } cases[] = {
      {"behind the named lead", {"old1", "old2", "new1"}, {"old1", "old2", "h1", "h2", "new1"}},
      {"none named: first", {"new1", "old1"}, {"h1", "h2", "new1", "old1"}},
      {"all named: last", {"old1"}, {"old1", "h1", "h2"}},
      {"empty list", {}, {"h1", "h2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestDoubleQueue<Text> q(0, 1);
    q.weight = [](const Text& v) { return static_cast<int64_t>(v->size()); };
    int64_t bytes = 0;
    for (const auto& s : c.queued) {
      ASSERT_TRUE(q.Put1(std::make_shared<std::string>(s)));
      bytes += static_cast<int64_t>(s.size());
    }
    ASSERT_TRUE(q.Put2(std::make_shared<std::string>("p2")));
    // Full by count and by bytes with what was queued.
    q.SetCapacity(1, 1);
    q.SetMaxBytes(4);
    std::vector<Text> held = {std::make_shared<std::string>("h1"),
                              std::make_shared<std::string>("h2")};
    EXPECT_EQ(q.PutFront1Behind(std::span(held), older), 2u);
    EXPECT_EQ(q.Size1(), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(q.Bytes(), bytes + 2 + 4);
    // Over its bound, the queue refuses a put until a take brings it below.
    EXPECT_FALSE(q.Put2(std::make_shared<std::string>("x")));
    std::vector<Text> out;
    ASSERT_EQ(q.GetWaitBatch(out, 10, 0, [] { return false; }), c.want.size() + 1);
    std::vector<std::string> got;
    for (const auto& t : out) got.push_back(*t);
    std::vector<std::string> want = c.want;
    want.push_back("p2");
    EXPECT_EQ(got, want);
    EXPECT_EQ(q.Bytes(), 0);
  }
  RequestDoubleQueue<Text> closed(1, 1);
  closed.Close();
  std::vector<Text> late = {std::make_shared<std::string>("h1")};
  EXPECT_EQ(closed.PutFront1Behind(std::span(late), older), 0u);
  EXPECT_NE(late[0], nullptr);
}

// Two producers per list and two consumers on real threads.
TEST(DoubleQueueConcurrencyTest, EveryElementTakenOnce) {
  constexpr int kPerProducer = 5000;
  struct Item {
    int list;
    int producer;
    int seq;
  };
  RequestDoubleQueue<std::unique_ptr<Item>> q(0, 0);
  std::vector<std::thread> producers;
  for (int list = 1; list <= 2; ++list) {
    for (int p = 0; p < 2; ++p) {
      producers.emplace_back([&q, list, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          auto item = std::make_unique<Item>(Item{list, p, i});
          ASSERT_TRUE(list == 1 ? q.Put1(std::move(item)) : q.Put2(std::move(item)));
        }
      });
    }
  }
  constexpr int kTotal = 4 * kPerProducer;
  std::atomic<int> taken{0};
  std::vector<std::vector<bool>> seen(4, std::vector<bool>(kPerProducer, false));
  std::mutex seen_mu;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      while (taken.load() < kTotal) {
        auto item = q.GetTimeout(5);
        if (item == nullptr) continue;
        std::lock_guard lock(seen_mu);
        auto slot = seen[(item->list - 1) * 2 + item->producer][item->seq];
        EXPECT_FALSE(slot);
        slot = true;
        taken.fetch_add(1);
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken.load(), kTotal);
  EXPECT_EQ(q.Size(), 0);
}

// Puts wake sleeping takers only when both lists were empty; two takers blocked in Get must
// still take every element of bursts that find the lists empty, half full or being drained.
TEST(DoubleQueueConcurrencyTest, BlockedTakersTakeEveryBurstWithoutALostWake) {
  RequestDoubleQueue<std::unique_ptr<int>> q(0, 0);
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 2; ++t) {
    takers.emplace_back([&] {
      while (q.Get() != nullptr) taken.fetch_add(1);  // null once closed and empty
    });
  }
  int put = 0;
  for (int burst = 0; burst < 300; ++burst) {
    for (int i = 0; i <= burst % 4; ++i, ++put) {
      EXPECT_TRUE(i % 2 == 0 ? q.Put1(std::make_unique<int>(put))
                             : q.Put2(std::make_unique<int>(put)));
    }
    // A lost wake leaves an element in the queue with both takers asleep.
    const auto deadline = std::chrono::steady_clock::now() + seconds(5);
    while (taken.load() < put && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (taken.load() != put) {
      ADD_FAILURE() << "burst " << burst << ": " << put - taken.load() << " left untaken";
      break;
    }
  }
  q.Close();
  for (auto& t : takers) t.join();
}

}  // namespace
}  // namespace korvex::baselib::util::queue
