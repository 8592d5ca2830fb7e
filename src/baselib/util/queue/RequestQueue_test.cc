#include "baselib/util/queue/RequestQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baselib/util/dateutil/dateutil.h"
#include "test/support/FakeClock.h"
#include "test/support/Wait.h"

namespace korvex::baselib::util::queue {
namespace {

using korvex::test::support::FakeClock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kT = 1700000000000;

// A queue of texts whose callbacks record what they are given.
class RecordingQueue {
 public:
  explicit RecordingQueue(int64_t capacity) : q(capacity) {
    q.Failed = [this](const char* v) { failed.emplace_back(v); };
    q.Overflowed = [this](const char* v) { overflowed.emplace_back(v != nullptr ? v : "<null>"); };
  }

  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (q.Size() > 0) {
      const char* v = q.GetNoWait();
      out.emplace_back(v != nullptr ? v : "<null>");
    }
    return out;
  }

  RequestQueue<const char*> q;
  std::vector<std::string> failed;
  std::vector<std::string> overflowed;
};

TEST(RequestQueueTest, CapacityZeroOrLessIsUnbounded) {
  for (int64_t capacity : {0, -1, -100}) {
    SCOPED_TRACE(capacity);
    RecordingQueue r(capacity);
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(r.q.Put("p"));
      EXPECT_TRUE(r.q.PutForce("f"));
    }
    EXPECT_EQ(r.q.Size(), 100);
    EXPECT_EQ(r.q.GetCapacity(), capacity);
    EXPECT_THAT(r.failed, IsEmpty());
    EXPECT_THAT(r.overflowed, IsEmpty());
  }
}

TEST(RequestQueueTest, FullQueueRefusesOrDropsOldest) {
  struct Case {
    bool force;
    std::vector<std::string> failed, overflowed, held;
  };
  const Case cases[] = {
      {false, {"c"}, {}, {"a", "b"}},
      {true, {}, {"a"}, {"b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.force ? "PutForce" : "Put");
    RecordingQueue r(2);
    auto put = [&](const char* v) { return c.force ? r.q.PutForce(v) : r.q.Put(v); };
    EXPECT_TRUE(put("a"));
    EXPECT_TRUE(put("b"));
    EXPECT_FALSE(put("c"));
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(r.overflowed, c.overflowed);
    EXPECT_EQ(r.Drain(), c.held);
  }
}

// A batch is stored in order as single forced puts would be, and wakes a waiting take.
TEST(RequestQueueTest, PutForceAllDropsTheOldestAndWakesATake) {
  RecordingQueue r(3);
  auto taken = std::async(std::launch::async, [&r] { return std::string(r.q.GetWait(3600000)); });
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  std::vector<const char*> first = {"a"};
  EXPECT_TRUE(r.q.PutForceAll(first));
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(taken.get(), "a");

  ASSERT_TRUE(r.q.Put("b"));
  std::vector<const char*> more = {"c", "d", "e", "f"};
  EXPECT_FALSE(r.q.PutForceAll(more));
  EXPECT_THAT(r.overflowed, ElementsAre("b", "c"));
  EXPECT_EQ(r.Drain(), (std::vector<std::string>{"d", "e", "f"}));

  r.q.Close();
  std::vector<const char*> late = {"g", "h"};
  EXPECT_FALSE(r.q.PutForceAll(late));
  EXPECT_THAT(r.overflowed, ElementsAre("b", "c", "g", "h"));
  EXPECT_THAT(r.failed, IsEmpty());
}

TEST(RequestQueueTest, LoweredCapacityAppliesFromNextPut) {
  RecordingQueue r(0);
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(r.q.Put(v));
  r.q.SetCapacity(1);
  EXPECT_EQ(r.q.GetCapacity(), 1);
  EXPECT_EQ(r.q.Size(), 3);

  EXPECT_FALSE(r.q.Put("x"));
  EXPECT_THAT(r.failed, ElementsAre("x"));
  EXPECT_EQ(r.q.Size(), 3);

  EXPECT_FALSE(r.q.PutForce("x"));
  EXPECT_THAT(r.overflowed, ElementsAre("a", "b", "c"));
  EXPECT_THAT(r.Drain(), ElementsAre("x"));
}

// A capacity switched to unbounded while PutForce drops must end the dropping, not spin on an
// empty list.
TEST(RequestQueueTest, CapacityClearedWhileDroppingEndsTheDrop) {
  RecordingQueue r(3);
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(r.q.Put(v));
  r.q.SetCapacity(1);
  r.q.Overflowed = [&r](const char* v) {
    r.overflowed.emplace_back(v);
    r.q.SetCapacity(0);
  };
  EXPECT_FALSE(r.q.PutForce("x"));
  EXPECT_THAT(r.overflowed, ElementsAre("a"));
  EXPECT_THAT(r.Drain(), ElementsAre("b", "c", "x"));
}

TEST(RequestQueueTest, ClearEmptiesAndNullElementsComeBackAsNull) {
  RecordingQueue r(0);
  ASSERT_TRUE(r.q.Put(nullptr));
  ASSERT_TRUE(r.q.Put("a"));
  EXPECT_EQ(r.q.Get(), nullptr);
  EXPECT_STREQ(r.q.Get(), "a");
  EXPECT_EQ(r.q.GetNoWait(), nullptr);

  ASSERT_TRUE(r.q.Put("b"));
  r.q.Clear();
  EXPECT_EQ(r.q.Size(), 0);
  EXPECT_EQ(r.q.GetNoWait(), nullptr);
}

// The datagram intake's pattern: what the first queue drops moves into an overflow queue.
TEST(RequestQueueTest, OverflowCallbackMovesDroppedIntoAnotherQueue) {
  RequestQueue<std::unique_ptr<int>> overflow(2);
  RequestQueue<std::unique_ptr<int>> main(2);
  main.Overflowed = [&overflow](std::unique_ptr<int> v) {
    (void)overflow.PutForce(std::move(v));  // drops the oldest when full
  };
  for (int i = 1; i <= 5; ++i) (void)main.PutForce(std::make_unique<int>(i));
  EXPECT_EQ(*main.GetNoWait(), 4);
  EXPECT_EQ(*main.GetNoWait(), 5);
  EXPECT_EQ(*overflow.GetNoWait(), 2);
  EXPECT_EQ(*overflow.GetNoWait(), 3);
  EXPECT_EQ(overflow.GetNoWait(), nullptr);
}

TEST(RequestQueueTest, GetBlocksUntilAPut) {
  RequestQueue<const char*> q(1);
  auto taken = std::async(std::launch::async, [&q] { return std::string(q.Get()); });
  EXPECT_EQ(taken.wait_for(milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(q.Put("a"));
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(taken.get(), "a");
}

// A notified take returns at the put, not at a poll; a closed queue hands out what it holds,
// then null at once, and refuses every later put through the callbacks.
TEST(RequestQueueTest, NotifiedTakeAndClose) {
  RecordingQueue r(2);
  auto taken = std::async(std::launch::async, [&r] { return r.q.GetWait(3600000); });
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  ASSERT_TRUE(r.q.Put("a"));
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_STREQ(taken.get(), "a");
  EXPECT_EQ(r.q.GetWait(10), nullptr);  // time-out

  std::atomic<bool> stop{false};
  auto stopped = std::async(std::launch::async,
                            [&] { return r.q.GetWait(3600000, [&] { return stop.load(); }); });
  EXPECT_EQ(stopped.wait_for(milliseconds(20)), std::future_status::timeout);
  stop = true;
  r.q.Notify();
  EXPECT_EQ(stopped.get(), nullptr);

  ASSERT_TRUE(r.q.Put("b"));
  auto blocked = std::async(std::launch::async, [&r] {
    std::vector<const char*> got;
    got.push_back(r.q.Get());
    got.push_back(r.q.Get());  // blocks until the close
    return got;
  });
  EXPECT_EQ(blocked.wait_for(milliseconds(20)), std::future_status::timeout);
  EXPECT_FALSE(r.q.Closed());
  r.q.Close();
  EXPECT_TRUE(r.q.Closed());
  const auto got = blocked.get();
  EXPECT_STREQ(got[0], "b");
  EXPECT_EQ(got[1], nullptr);
  EXPECT_FALSE(r.q.Put("c"));
  EXPECT_FALSE(r.q.PutForce("d"));
  EXPECT_THAT(r.failed, ElementsAre("c"));
  EXPECT_THAT(r.overflowed, ElementsAre("d"));
  EXPECT_EQ(r.q.Size(), 0);
  EXPECT_EQ(r.q.GetWait(3600000), nullptr);
  EXPECT_EQ(r.q.GetTimeout(3600000), nullptr);  // no polling once closed and empty
}

// A blocking put waits for a take, not for a poll; a stop or a close ends it and drops the value.
TEST(RequestQueueTest, PutWaitBlocksUntilATakeMakesRoom) {
  RecordingQueue r(1);
  ASSERT_TRUE(r.q.Put("a"));
  auto put =
      std::async(std::launch::async, [&r] { return r.q.PutWait("b", [] { return false; }); });
  EXPECT_EQ(put.wait_for(milliseconds(20)), std::future_status::timeout);
  EXPECT_STREQ(r.q.GetNoWait(), "a");
  ASSERT_EQ(put.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(put.get());
  EXPECT_THAT(r.Drain(), ElementsAre("b"));

  ASSERT_TRUE(r.q.Put("c"));
  std::atomic<bool> stop{false};
  auto stopped =
      std::async(std::launch::async, [&] { return r.q.PutWait("d", [&] { return stop.load(); }); });
  EXPECT_EQ(stopped.wait_for(milliseconds(20)), std::future_status::timeout);
  stop = true;
  r.q.Notify();
  EXPECT_FALSE(stopped.get());
  auto closed =
      std::async(std::launch::async, [&r] { return r.q.PutWait("e", [] { return false; }); });
  r.q.Close();
  EXPECT_FALSE(closed.get());
  EXPECT_THAT(r.Drain(), ElementsAre("c"));
  EXPECT_TRUE(r.failed.empty());
}

// The byte bound: every way in counts an element's weight, every way out gives it back, and a
// put into a queue holding no bytes is always taken.
TEST(RequestQueueTest, ByteBoundRefusesDropsAndWaitsByWeight) {
  RecordingQueue r(0);
  r.q.weight = [](const char* v) { return static_cast<int64_t>(std::strlen(v)); };
  r.q.SetMaxBytes(6);
  ASSERT_TRUE(r.q.Put("aaaa"));
  EXPECT_FALSE(r.q.Put("bbb"));  // 7 > 6
  ASSERT_TRUE(r.q.Put("cc"));
  EXPECT_EQ(r.q.Bytes(), 6);
  EXPECT_THAT(r.failed, ElementsAre("bbb"));

  // A forced put drops the oldest until its bytes fit.
  EXPECT_FALSE(r.q.PutForce("ddddd"));
  EXPECT_THAT(r.overflowed, ElementsAre("aaaa", "cc"));
  EXPECT_EQ(r.q.Bytes(), 5);
  // More than the bound alone: taken into the queue that holds nothing.
  EXPECT_STREQ(r.q.GetNoWait(), "ddddd");
  EXPECT_EQ(r.q.Bytes(), 0);
  ASSERT_TRUE(r.q.Put("eeeeeeeeee"));

  // A waiting put goes in once a take makes room for its bytes, not for one more element.
  auto put =
      std::async(std::launch::async, [&r] { return r.q.PutWait("ff", [] { return false; }); });
  EXPECT_EQ(put.wait_for(milliseconds(20)), std::future_status::timeout);
  EXPECT_STREQ(r.q.GetNoWait(), "eeeeeeeeee");
  ASSERT_EQ(put.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(put.get());

  // A batch stores the leading elements whose bytes fit, as puts one after another would.
  std::vector<const char*> batch = {"gg", "h", "iii", "j"};
  EXPECT_EQ(r.q.PutBatch(batch), 2u);
  EXPECT_EQ(r.q.Bytes(), 5);
  std::vector<const char*> out;
  EXPECT_EQ(r.q.TakeBatchTimeout(out, 2, 0, [] { return false; }), 2u);
  EXPECT_EQ(r.q.Bytes(), 1);
  r.q.Clear();

  // A batch take bounded in bytes stops before the element that would pass the bound, but takes
  // the oldest whatever it weighs.
  r.q.SetMaxBytes(0);
  for (const char* v : {"aaaa", "bb", "c", "dd", "eeeeeee", "f"}) ASSERT_TRUE(r.q.Put(v));
  out.clear();
  EXPECT_EQ(r.q.TakeBatchTimeout(out, 10, 7, 0, [] { return false; }), 3u);
  EXPECT_THAT(out, ElementsAre("aaaa", "bb", "c"));
  EXPECT_EQ(r.q.TakeBatchTimeout(out, 10, 4, 0, [] { return false; }), 1u);
  EXPECT_EQ(r.q.TakeBatchTimeout(out, 10, 4, 0, [] { return false; }), 1u);
  EXPECT_THAT(out, ElementsAre("aaaa", "bb", "c", "dd", "eeeeeee"));
  EXPECT_EQ(r.q.Bytes(), 1);
  r.q.Clear();
  r.q.SetMaxBytes(6);
  EXPECT_EQ(r.q.Bytes(), 0);
  ASSERT_TRUE(r.q.Put("kkkkkk"));
  EXPECT_EQ(r.q.Bytes(), 6);
}

// The notified take of the threads whose time-out follows the agent clock: a put ends it at once,
// and under a fake clock it ends when that clock passes the time-out, whatever real time it took.
TEST(RequestQueueTest, TakeTimeoutIsWokenByAPutAndMeasuredOnTheClock) {
  RecordingQueue r(0);
  auto taken = std::async(std::launch::async,
                          [&r] { return r.q.TakeTimeout(3600000, [] { return false; }); });
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  ASSERT_TRUE(r.q.Put("a"));
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_STREQ(taken.get(), "a");

  FakeClock clock(kT);
  auto timed =
      std::async(std::launch::async, [&r] { return r.q.TakeTimeout(5000, [] { return false; }); });
  ASSERT_TRUE(clock.WaitForReads(1, seconds(10)));
  EXPECT_EQ(timed.wait_for(milliseconds(20)), std::future_status::timeout);
  clock.Advance(4999);
  EXPECT_EQ(timed.wait_for(milliseconds(20)), std::future_status::timeout);
  clock.Advance(1);
  ASSERT_EQ(timed.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(timed.get(), nullptr);
  EXPECT_THAT(clock.Sleeps(), IsEmpty());
}

// A timed put waits for room: a take ends the wait at once; under a fake clock the put gives up,
// the value dropped, when that clock passes the time-out.
TEST(RequestQueueTest, PutTimeoutWaitsForRoomUpToItsTimeOut) {
  RecordingQueue r(1);
  ASSERT_TRUE(r.q.Put("a"));
  auto put = std::async(std::launch::async,
                        [&r] { return r.q.PutTimeout("b", 3600000, [] { return false; }); });
  EXPECT_EQ(put.wait_for(milliseconds(20)), std::future_status::timeout);
  EXPECT_STREQ(r.q.GetNoWait(), "a");
  ASSERT_EQ(put.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(put.get());

  FakeClock clock(kT);
  auto timed = std::async(std::launch::async,
                          [&r] { return r.q.PutTimeout("c", 5000, [] { return false; }); });
  ASSERT_TRUE(clock.WaitForReads(1, seconds(10)));
  EXPECT_EQ(timed.wait_for(milliseconds(20)), std::future_status::timeout);
  clock.Advance(5000);
  ASSERT_EQ(timed.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(timed.get());
  EXPECT_THAT(r.Drain(), ElementsAre("b"));
  EXPECT_TRUE(r.failed.empty());
}

// A batch put stores the leading elements that fit under one lock and leaves the rest with the
// caller (Failed is not called); a closed queue stores none.
TEST(RequestQueueTest, PutBatchStoresWhatFitsInOrder) {
  struct Case {
    const char* name;
    int64_t capacity;
    int queued;  // elements already there
    bool closed;
    size_t stored;
  };
  const Case cases[] = {
      {"room for all", 10, 2, false, 5}, {"room for some", 4, 1, false, 3},
      {"full", 3, 3, false, 0},          {"over a lowered capacity", 2, 3, false, 0},
      {"unbounded", 0, 100, false, 5},   {"closed", 10, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingQueue r(-1);
    for (int i = 0; i < c.queued; ++i) ASSERT_TRUE(r.q.Put("old"));
    r.q.SetCapacity(c.capacity);
    if (c.closed) r.q.Close();
    std::vector<const char*> batch = {"a", "b", "c", "d", "e"};
    EXPECT_EQ(r.q.PutBatch(batch), c.stored);
    std::vector<std::string> want(static_cast<size_t>(c.closed ? 0 : c.queued), "old");
    for (size_t i = 0; i < c.stored; ++i) want.emplace_back(1, static_cast<char>('a' + i));
    for (size_t i = c.stored; i < batch.size(); ++i) {
      EXPECT_EQ(batch[i][0], static_cast<char>('a' + i)) << "a refused element stays as it was";
    }
    if (c.closed) r.q.Clear();
    EXPECT_EQ(r.Drain(), want);
    EXPECT_TRUE(r.failed.empty());
  }
}

// A timed batch put waits for room while a taker empties the queue: every element arrives once,
// in order, through a queue much smaller than the batch; batch takes see the same order.
TEST(RequestQueueTest, PutBatchTimeoutStreamsThroughASmallQueue) {
  RequestQueue<std::shared_ptr<int>> q(8);
  std::vector<int> got;
  std::thread taker([&] {
    std::vector<std::shared_ptr<int>> out;
    while (got.size() < 1000) {
      out.clear();
      if (q.TakeBatchTimeout(out, 3, 10000, [] { return false; }) == 0) return;
      EXPECT_LE(out.size(), 3u);
      for (const auto& v : out) got.push_back(*v);
    }
  });
  std::vector<std::shared_ptr<int>> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(std::make_shared<int>(i));
  EXPECT_EQ(q.PutBatchTimeout(batch, 10000, [] { return false; }), 1000u);
  taker.join();
  std::vector<int> want(1000);
  for (int i = 0; i < 1000; ++i) want[i] = i;
  EXPECT_EQ(got, want);
}

// With no taker, a timed batch put stores what fits and gives up when the clock passes the
// time-out, or at once when stopped or closed; the rest stay with the caller.
TEST(RequestQueueTest, PutBatchTimeoutGivesUpOnTimeOutStopOrClose) {
  FakeClock clock(kT);
  RecordingQueue r(2);
  std::vector<const char*> batch = {"a", "b", "c"};
  auto timed = std::async(std::launch::async,
                          [&] { return r.q.PutBatchTimeout(batch, 5000, [] { return false; }); });
  ASSERT_TRUE(korvex::test::support::Eventually([&] { return r.q.Size() == 2; }));
  EXPECT_EQ(timed.wait_for(milliseconds(20)), std::future_status::timeout);
  // Moved on until the put gives up, however late its thread took the time.
  ASSERT_TRUE(korvex::test::support::Eventually([&] {
    clock.Advance(5000);
    return timed.wait_for(milliseconds(1)) == std::future_status::ready;
  }));
  EXPECT_EQ(timed.get(), 2u);
  EXPECT_STREQ(batch[2], "c");

  std::atomic<bool> stop{false};
  std::vector<const char*> more = {"d"};
  auto stopped = std::async(std::launch::async, [&] {
    return r.q.PutBatchTimeout(more, 3600000, [&] { return stop.load(); });
  });
  EXPECT_EQ(stopped.wait_for(milliseconds(20)), std::future_status::timeout);
  stop = true;
  r.q.Notify();
  EXPECT_EQ(stopped.get(), 0u);
  auto closed = std::async(
      std::launch::async, [&] { return r.q.PutBatchTimeout(more, 3600000, [] { return false; }); });
  r.q.Close();
  EXPECT_EQ(closed.get(), 0u);
  EXPECT_THAT(r.Drain(), ElementsAre("a", "b"));
  EXPECT_TRUE(r.failed.empty());
}

// A put whose stop holds stores nothing, even where there is room: at once, or once the stop
// ends its wait; otherwise it waits for room, and gives up at its time-out.
TEST(RequestQueueTest, PutUnlessStoppedStoresNothingOnceStopped) {
  FakeClock clock(kT);
  RecordingQueue r(1);
  const char* v = "a";
  EXPECT_FALSE(r.q.PutUnlessStopped(v, 1000, [] { return true; }));
  EXPECT_EQ(r.q.Size(), 0);
  ASSERT_TRUE(r.q.PutUnlessStopped(v, 1000, [] { return false; }));
  std::atomic<bool> stop{false};
  const char* w = "b";
  auto stopped = std::async(std::launch::async, [&] {
    return r.q.PutUnlessStopped(w, 3600000, [&] { return stop.load(); });
  });
  EXPECT_EQ(stopped.wait_for(milliseconds(20)), std::future_status::timeout);
  // Room and the stop at once: the stop wins.
  stop = true;
  EXPECT_STREQ(r.q.GetNoWait(), "a");
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(r.q.Size(), 0);
  auto waits = std::async(std::launch::async,
                          [&] { return r.q.PutUnlessStopped(w, 3600000, [] { return false; }); });
  ASSERT_TRUE(waits.get());
  auto late = std::async(std::launch::async,
                         [&] { return r.q.PutUnlessStopped(v, 5000, [] { return false; }); });
  ASSERT_TRUE(korvex::test::support::Eventually([&] {
    clock.Advance(5000);
    return late.wait_for(milliseconds(1)) == std::future_status::ready;
  }));
  EXPECT_FALSE(late.get());
  EXPECT_THAT(r.Drain(), ElementsAre("b"));
}

// A batch take of up to max on another thread that counts its looks at the stop condition (each
// made under the queue's lock before it sleeps): how many it took.
std::future<size_t> CountingTake(RequestQueue<std::shared_ptr<int>>& q, size_t max,
                                 std::atomic<int>& looks, std::atomic<bool>& stop) {
  return std::async(std::launch::async, [&q, max, &looks, &stop] {
    std::vector<std::shared_ptr<int>> out;
    (void)q.TakeBatchTimeout(out, max, 3600000, [&] {
      ++looks;
      return stop.load();
    });
    return out.size();
  });
}

// A put that defers the wake-up leaves a sleeping taker asleep below its mark, and wakes it at
// the mark, for an empty put with the mark 1 (a producer's last), and before waiting for room.
TEST(RequestQueueTest, PutBatchTimeoutWakeAtWakesATakerOnlyWhenAsked) {
  RequestQueue<std::shared_ptr<int>> q(4);
  std::atomic<int> looks{0};  // the taker's looks at its stop condition: each precedes a sleep
  std::atomic<bool> stop{false};
  const auto sleeping_take = [&] {
    const int before = looks.load();
    auto taken = CountingTake(q, 100, looks, stop);
    // The look is made under the queue's lock, which the taker gives up only as it sleeps.
    EXPECT_TRUE(korvex::test::support::Eventually([&] { return looks.load() > before; }));
    return taken;
  };
  const auto batch = [](int n) {
    std::vector<std::shared_ptr<int>> b;
    for (int i = 0; i < n; ++i) b.push_back(std::make_shared<int>(i));
    return b;
  };
  const auto no_stop = [] { return false; };
  // A taker left asleep is released, so the failure does not hang the test.
  const auto woken = [&](std::future<size_t>& taken) -> size_t {
    if (taken.wait_for(seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the taker was left asleep";
      stop = true;
      q.Notify();
    }
    return taken.get();
  };

  auto taken = sleeping_take();
  auto two = batch(2);
  EXPECT_EQ(q.PutBatchTimeoutWakeAt(two, 1000, 3, no_stop), 2u);
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  auto one = batch(1);
  EXPECT_EQ(q.PutBatchTimeoutWakeAt(one, 1000, 3, no_stop), 1u);
  EXPECT_EQ(woken(taken), 3u);

  taken = sleeping_take();
  two = batch(2);
  EXPECT_EQ(q.PutBatchTimeoutWakeAt(two, 1000, 3, no_stop), 2u);
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(q.PutBatchTimeoutWakeAt({}, 1000, 1, no_stop), 0u);
  EXPECT_EQ(woken(taken), 2u);

  // Six into four places: the taker is woken for room although the mark is never reached.
  taken = sleeping_take();
  auto six = batch(6);
  EXPECT_EQ(q.PutBatchTimeoutWakeAt(six, 3600000, 100, no_stop), 6u);
  EXPECT_EQ(woken(taken), 4u);
  EXPECT_EQ(q.Size(), 2);
}

// After a take of at least half its max, a queue with a take spin watches for the next put
// instead of sleeping, so a put that wakes nobody is still taken at once; a small take, an
// expired spin or no spin at all leave the next take asleep until a put wakes it.
TEST(RequestQueueTest, TakeSpinCatchesAnUnwokenPutOnlyAfterALargeTake) {
  struct Case {
    const char* name;
    int64_t spin_micros;
    int first;  // elements the first take finds, of its max of 4
    bool sleeps;
  };
  const Case cases[] = {
      {"half a batch, long spin", 60'000'000, 2, false},
      {"a full batch, long spin", 60'000'000, 4, false},
      {"under half, long spin", 60'000'000, 1, true},
      {"a full batch, spin over", 1000, 4, true},
      {"a full batch, no spin", 0, 4, true},
  };
  const auto no_stop = [] { return false; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestQueue<std::shared_ptr<int>> q(8);
    q.SetTakeSpin(c.spin_micros);
    std::vector<std::shared_ptr<int>> first;
    for (int i = 0; i < c.first; ++i) first.push_back(std::make_shared<int>(i));
    ASSERT_EQ(q.PutBatch(first), first.size());
    std::vector<std::shared_ptr<int>> out;
    ASSERT_EQ(q.TakeBatchTimeout(out, 4, 0, no_stop), static_cast<size_t>(c.first));

    // The stop condition is looked at only under the lock, once the take has given up watching.
    std::atomic<int> looks{0};
    std::atomic<bool> stop{false};
    auto taken = CountingTake(q, 4, looks, stop);
    if (c.sleeps) {
      EXPECT_TRUE(korvex::test::support::Eventually([&] { return looks.load() > 0; }));
    } else {
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_EQ(looks.load(), 0);
    }
    std::vector<std::shared_ptr<int>> one{std::make_shared<int>(9)};
    ASSERT_EQ(q.PutBatchTimeoutWakeAt(one, 1000, 100, no_stop), 1u);  // wakes nobody
    if (c.sleeps) {
      EXPECT_EQ(taken.wait_for(milliseconds(50)), std::future_status::timeout);
      EXPECT_EQ(q.PutBatchTimeoutWakeAt({}, 1000, 1, no_stop), 0u);  // wakes the taker
    }
    if (taken.wait_for(seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the taker was left asleep";
      stop = true;
      q.Notify();
    }
    EXPECT_EQ(taken.get(), 1u);
    if (!c.sleeps) {
      EXPECT_EQ(looks.load(), 0);
    }
  }
}

// A watch that ends empty halves the next one; one that sees a put doubles it again. Watches are
// timed on the wall clock, which a loaded machine stretches: where a watch ran long, or the put
// came only after the watch had ended, that step starts again from a whole spin, a few times. A
// queue that never halves or never doubles fails every try.
TEST(RequestQueueTest, TakeSpinShrinksAfterAnEmptyWatchAndGrowsAfterACaughtOne) {
  using std::chrono::steady_clock;
  constexpr int kTries = 5;
  RequestQueue<std::shared_ptr<int>> q(8);
  const auto no_stop = [] { return false; };
  const auto large_take = [&] {
    std::vector<std::shared_ptr<int>> four(4);
    for (auto& p : four) p = std::make_shared<int>(1);
    ASSERT_EQ(q.PutBatch(four), 4u);
    std::vector<std::shared_ptr<int>> out;
    ASSERT_EQ(q.TakeBatchTimeout(out, 4, 0, no_stop), 4u);
  };
  // A take without a time-out of its own: how long it watched.
  const auto empty_watch = [&] {
    std::vector<std::shared_ptr<int>> out;
    const auto start = steady_clock::now();
    EXPECT_EQ(q.TakeBatchTimeout(out, 4, 0, no_stop), 0u);
    return steady_clock::now() - start;
  };

  bool halved = false;
  for (int i = 0; i < kTries && !halved; ++i) {
    q.SetTakeSpin(400'000);
    large_take();
    EXPECT_GE(empty_watch(), milliseconds(400));
    large_take();
    const auto second = empty_watch();
    EXPECT_GE(second, milliseconds(200));
    halved = second < milliseconds(350);
  }
  EXPECT_TRUE(halved) << "no watch after an empty one ended well before the whole spin";

  bool grew = false;
  for (int i = 0; i < kTries && !grew; ++i) {
    q.SetTakeSpin(400'000);
    large_take();
    (void)empty_watch();  // the next watch lasts 200 ms
    large_take();
    auto put = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(milliseconds(20));
      std::vector<std::shared_ptr<int>> one{std::make_shared<int>(2)};
      return q.PutBatchTimeoutWakeAt(one, 1000, 100, no_stop);  // wakes nobody
    });
    std::vector<std::shared_ptr<int>> out;
    const bool caught = q.TakeBatchTimeout(out, 2, 0, no_stop) == 1;
    EXPECT_EQ(put.get(), 1u);
    if (!caught) {
      EXPECT_NE(q.GetNoWait(), nullptr);  // the put that came late
      continue;
    }
    // Seen while watching, the next watch is the whole spin again; a put taken only just after
    // the watch had ended halved it instead.
    large_take();
    grew = empty_watch() >= milliseconds(400);
  }
  EXPECT_TRUE(grew) << "no watch after a caught put lasted the whole spin";
}

// A watching take gives up at Notify() and Close(), not only when its spin is over.
TEST(RequestQueueTest, TakeSpinEndsAtNotifyAndClose) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "Notify");
    RequestQueue<std::shared_ptr<int>> q(8);
    q.SetTakeSpin(60'000'000);
    std::vector<std::shared_ptr<int>> two{std::make_shared<int>(1), std::make_shared<int>(2)};
    ASSERT_EQ(q.PutBatch(two), 2u);
    std::vector<std::shared_ptr<int>> out;
    ASSERT_EQ(q.TakeBatchTimeout(out, 2, 0, [] { return false; }), 2u);
    std::atomic<bool> stop{false};
    auto taken = std::async(std::launch::async, [&] {
      std::vector<std::shared_ptr<int>> next;
      return q.TakeBatchTimeout(next, 2, 3600000, [&] { return stop.load(); });
    });
    stop = true;
    // Called again until the take returns: one that starts watching after a call waits for the
    // next.
    EXPECT_TRUE(korvex::test::support::Eventually(
        [&] {
          if (close) {
            q.Close();
          } else {
            q.Notify();
          }
          return taken.wait_for(milliseconds(0)) == std::future_status::ready;
        },
        seconds(10)));
    EXPECT_EQ(taken.get(), 0u);
  }
}

// Runs GetTimeout on a thread and advances the fake clock by every sleep it asks for until
// `advance_until` ms have passed (call with the time at which the caller wants to act).
class TimedTakeTest : public ::testing::Test {
 protected:
  RequestQueue<const char*> q{0};
  FakeClock clock{kT};

  std::future<const char*> StartTake(int64_t timeout) {
    return std::async(std::launch::async, [this, timeout] { return q.GetTimeout(timeout); });
  }

  // Waits for the n-th sleep and advances the fake time to its end.
  int64_t FinishSleep(size_t n) {
    EXPECT_TRUE(clock.WaitForSleeps(n, seconds(10)));
    int64_t ms = clock.Sleeps().at(n - 1);
    clock.Advance(ms);
    return ms;
  }
};

TEST_F(TimedTakeTest, EmptyQueueSleepsAThirdOfWhatRemains) {
  auto taken = StartTake(5000);
  // Tries at 0, 1666, 2777, 3518, 4012, 4341, ... ms; twenty sleeps, then back-to-back tries.
  const std::vector<int64_t> want = {1666, 1111, 741, 494, 329, 219, 146, 98, 65, 43,
                                     29,   19,   13,  9,   6,   4,   2,   2,  1,  1};
  int64_t slept = 0;
  for (size_t n = 1; n <= want.size(); ++n) slept += FinishSleep(n);
  EXPECT_EQ(slept, 4998);
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  clock.Advance(2);
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(taken.get(), nullptr);
  EXPECT_EQ(clock.Sleeps(), want);
}

TEST_F(TimedTakeTest, ElementArrivingDuringASleepIsTakenAtTheNextTry) {
  auto taken = StartTake(300);
  EXPECT_EQ(FinishSleep(1), 100);  // tries at 0 and 100
  ASSERT_TRUE(clock.WaitForSleeps(2, seconds(10)));
  EXPECT_EQ(clock.Sleeps().at(1), 66);
  clock.Advance(50);
  ASSERT_TRUE(q.Put("a"));  // at 150
  EXPECT_EQ(taken.wait_for(milliseconds(20)), std::future_status::timeout);
  clock.Advance(16);  // the try at 166
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_STREQ(taken.get(), "a");
  EXPECT_EQ(dateutil::SystemNow(), kT + 166);
}

TEST_F(TimedTakeTest, NoTryAfterTheLastSleep) {
  auto taken = StartTake(300);
  ASSERT_TRUE(clock.WaitForSleeps(1, seconds(10)));
  ASSERT_TRUE(q.Put("late"));
  clock.Advance(300);
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(taken.get(), nullptr);
  EXPECT_STREQ(q.GetNoWait(), "late");
}

TEST_F(TimedTakeTest, NullElementsAreTakenAndPolledPast) {
  ASSERT_TRUE(q.Put(nullptr));
  auto taken = StartTake(300);
  ASSERT_TRUE(clock.WaitForSleeps(1, seconds(10)));
  EXPECT_EQ(q.Size(), 0);
  ASSERT_TRUE(q.Put("a"));
  clock.Advance(100);
  ASSERT_EQ(taken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_STREQ(taken.get(), "a");
}

TEST_F(TimedTakeTest, NonPositiveTimeoutMakesOneTry) {
  for (int64_t timeout : std::initializer_list<int64_t>{0, -1, -5000, INT64_MIN}) {
    SCOPED_TRACE(timeout);
    EXPECT_EQ(q.GetTimeout(timeout), nullptr);
    ASSERT_TRUE(q.Put("a"));
    EXPECT_STREQ(q.GetTimeout(timeout), "a");
  }
  EXPECT_THAT(clock.Sleeps(), IsEmpty());
}

TEST(RequestQueueTimingTest, ElementPutAfter150msOfA300msTakeArrivesAtTheNextPoll) {
  RequestQueue<const char*> q(0);
  const int64_t start = dateutil::SystemNow();
  std::thread producer([&q, start] {
    dateutil::SleepMillis(150 - (dateutil::SystemNow() - start));
    ASSERT_TRUE(q.Put("a"));
  });
  const char* v = q.GetTimeout(300);
  const int64_t elapsed = dateutil::SystemNow() - start;
  producer.join();
  // The try at 166 ms takes it: TimedTakeTest holds the tries' times on a fake clock, while a
  // loaded machine may wake this thread's try well after it.
  ASSERT_STREQ(v, "a");
  EXPECT_GE(elapsed, 150);
}

struct Item {
  int producer;
  int seq;
};

// Producers and consumers on real threads: every element is taken once or reported through a
// callback, and each consumer sees each producer's elements in the order they were put.
class ConcurrentQueueTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentQueueTest, EveryElementTakenOnceOrReported) {
  const bool force = GetParam();
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 5000;
  RequestQueue<std::unique_ptr<Item>> q(16);
  std::atomic<int> reported{0};
  auto count = [&reported](std::unique_ptr<Item> v) {
    if (v != nullptr) reported.fetch_add(1);
  };
  q.Failed = count;
  q.Overflowed = count;

  std::atomic<bool> producers_done{false};
  std::vector<std::vector<std::unique_ptr<Item>>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        bool done = producers_done.load();
        if (auto v = q.GetTimeout(5)) {
          received[c].push_back(std::move(v));
        } else if (done && q.Size() == 0) {
          return;
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        auto item = std::make_unique<Item>(Item{p, i});
        (void)(force ? q.PutForce(std::move(item)) : q.Put(std::move(item)));
      }
    });
  }
  for (auto& t : producers) t.join();
  producers_done = true;
  for (auto& t : consumers) t.join();

  std::vector<std::vector<bool>> seen(kProducers, std::vector<bool>(kPerProducer, false));
  int taken = 0;
  for (const auto& mine : received) {
    std::vector<int> last(kProducers, -1);
    for (const auto& item : mine) {
      ASSERT_FALSE(seen[item->producer][item->seq]);
      seen[item->producer][item->seq] = true;
      ASSERT_GT(item->seq, last[item->producer]);
      last[item->producer] = item->seq;
      ++taken;
    }
  }
  EXPECT_EQ(taken + reported.load(), kProducers * kPerProducer);
  EXPECT_GT(taken, 0);
}

INSTANTIATE_TEST_SUITE_P(PutAndPutForce, ConcurrentQueueTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PutForce" : "Put"; });

}  // namespace
}  // namespace korvex::baselib::util::queue
