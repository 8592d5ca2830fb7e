/*
 * Exercises Channel from a single thread for its buffer rules, and with std::async tasks and plain
 * threads for its waits. A wait that must block is shown by a future that is still not ready after
 * 20 ms; the test then makes room, sends, closes or notifies, and get() returns what the wait
 * ended with. Channels, flags and batches are declared before the tasks that refer to them. The
 * future of std::async waits for its task when destroyed, so a wait that does not end hangs the
 * test.
 */
#include "baselib/util/sync/Channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace korvex::baselib::util::sync {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BuffersInOrderUpToItsCapacity) {
  Channel<std::string> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));  // full
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), "a");
  EXPECT_EQ(ch.Receive(), "b");
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  // The channel is open and empty, so only the time-out ends this wait.
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);

  Channel<int> one(0);  // a capacity below 1 holds one
  EXPECT_TRUE(one.TrySend(1));
  EXPECT_FALSE(one.TrySend(2));
}

TEST(ChannelTest, SendWaitsForRoomAndReceiveForAnElement) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  // The element 1 fills the only slot, so this send has to wait until the Receive below takes it
  // out.
  auto second = std::async(std::launch::async, [&] { return ch.Send(2); });
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(ch.Receive(), 2);

  auto got = std::async(std::launch::async, [&] { return ch.Receive(); });
  EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(ch.Send(3));
  EXPECT_EQ(got.get(), 3);
}

TEST(ChannelTest, CloseEndsEveryWaitAndKeepsWhatWasBuffered) {
  // Two channels are needed, since a sender blocks only on a full one and a receiver only on an
  // empty one.
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(1));
  auto blocked_send = std::async(std::launch::async, [&] { return full.Send(2); });
  Channel<int> empty(1);
  auto blocked_receive = std::async(std::launch::async, [&] { return empty.Receive(); });
  EXPECT_EQ(blocked_send.wait_for(20ms), std::future_status::timeout);
  full.Close();
  empty.Close();
  full.Close();  // idempotent
  // The 2 of the refused send is dropped, which is why the receives below find the 1 and then
  // nothing.
  EXPECT_FALSE(blocked_send.get());
  EXPECT_EQ(blocked_receive.get(), std::nullopt);
  EXPECT_TRUE(full.Closed());
  EXPECT_FALSE(full.Send(3));
  EXPECT_FALSE(full.TrySend(3));
  EXPECT_EQ(full.Receive(), 1);  // buffered before the close
  EXPECT_EQ(full.Receive(), std::nullopt);
}

TEST(ChannelTest, AStopConditionEndsAWaitOnNotify) {
  Channel<int> ch(1);
  std::atomic<bool> stop{false};
  auto got = std::async(std::launch::async, [&] {
    return ch.ReceiveFor(std::chrono::hours(1), [&] { return stop.load(); });
  });
  // The stop flag is still false, so it is the arriving element that ends the wait of up to an
  // hour.
  ASSERT_TRUE(ch.TrySend(0));
  ASSERT_EQ(got.get(), 0);
  auto sent =
      std::async(std::launch::async, [&] { return ch.Send(1, [&] { return stop.load(); }); });
  auto none = std::async(std::launch::async,
                         [&] { return Channel<int>(1).ReceiveFor(10ms, [] { return false; }); });
  EXPECT_EQ(none.get(), std::nullopt);
  EXPECT_TRUE(sent.get());  // room was there
  // The 1 sent before still takes the only slot, so this send waits although the channel is open.
  auto blocked =
      std::async(std::launch::async, [&] { return ch.Send(2, [&] { return stop.load(); }); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  // The flag is set before Notify(), because a waiter reads its condition again only when it is
  // woken; the other way round it could see false and sleep on.
  stop = true;
  ch.Notify();
  EXPECT_FALSE(blocked.get());
  // A stop neither closes the channel nor discards its content: the 1 is still delivered. The next
  // receive finds the channel empty and the condition already true, so it returns at once.
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.ReceiveFor(std::chrono::hours(1), [&] { return stop.load(); }), std::nullopt);
}

// A batch goes in as far as there is room, waits for more, and keeps its order; a receiver
// takes what is there up to its maximum.
TEST(ChannelTest, SendAllWaitsForRoomAndReceiveSomeTakesUpToItsMaximum) {
  // The elements can only be moved, so this also checks that the batch calls make no copies.
  Channel<std::unique_ptr<int>> ch(2);
  std::vector<std::unique_ptr<int>> batch;
  for (int i = 1; i <= 5; i++) batch.push_back(std::make_unique<int>(i));
  auto sent = std::async(std::launch::async,
                         [&] { return ch.SendAll(std::span(batch), [] { return false; }); });
  EXPECT_EQ(sent.wait_for(20ms), std::future_status::timeout);  // 3 to 5 wait for room
  std::vector<int> got;
  std::vector<std::unique_ptr<int>> out;
  while (got.size() < 5) {
    // ReceiveSome appends to out, so without clearing, n would not match its size and earlier
    // elements would be counted again.
    out.clear();
    const size_t n = ch.ReceiveSome(out, 3, [] { return false; });
    ASSERT_EQ(n, out.size());
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, 2u);  // never more than the channel held
    for (auto& v : out) got.push_back(*v);
  }
  EXPECT_EQ(sent.get(), 5u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));

  // A stop ends both waits: the send with what fitted, the receive with nothing.
  std::atomic<bool> stop{false};
  std::vector<int> three = {7, 8, 9};
  Channel<int> small(1);
  auto partial = std::async(std::launch::async, [&] {
    return small.SendAll(std::span(three), [&] { return stop.load(); });
  });
  EXPECT_EQ(partial.wait_for(20ms), std::future_status::timeout);
  stop = true;
  small.Notify();
  // Of 7, 8 and 9 only the 7 fits the single slot; the stop ends the wait for room and the count
  // tells how far the batch came.
  EXPECT_EQ(partial.get(), 1u);
  std::vector<int> none;
  Channel<int> empty(1);
  EXPECT_EQ(empty.ReceiveSome(none, 4, [&] { return stop.load(); }), 0u);
  EXPECT_TRUE(none.empty());
}

TEST(ChannelTest, EveryElementReachesExactlyOneReceiver) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  Channel<std::unique_ptr<int>> ch(8);
  // One counter for each value sent: producer p sends p * 2000 + i, so the 8000 values from 0 to
  // 7999 are distinct and serve as indexes.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    // p is captured by value, since the loop changes it while the thread runs.
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) {
        ASSERT_TRUE(ch.Send(std::make_unique<int>(p * kPerProducer + i)));
      }
    });
  }
  std::vector<std::thread> receivers;
  for (int r = 0; r < 3; r++) {
    receivers.emplace_back([&] {
      while (auto v = ch.Receive()) seen[**v]++;
    });
  }
  for (auto& t : threads) t.join();
  // Closing comes after the producers are joined, as an earlier Close() would make their sends
  // fail. The receivers then drain what is buffered and leave their loops when Receive gives none.
  ch.Close();
  for (auto& t : receivers) t.join();
  // A count of 0 would mean a lost element, 2 one that was delivered twice.
  for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
}  // namespace korvex::baselib::util::sync
