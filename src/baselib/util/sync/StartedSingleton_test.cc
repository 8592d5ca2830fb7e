/*
 * Follows one singleton from absent to made, started and found again, then does the same under a
 * second tag. The slots are static and never emptied, so the checks depend on their order:
 * IfMade() gives null only before the first successful Get().
 */
#include "baselib/util/sync/StartedSingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "baselib/util/sync/OnceThread.h"

namespace korvex::baselib::util::sync {
namespace {

// A thread that asks for its own singleton as it starts, as the agent's threads may.
struct Service {
  template <class Tag>
  static Service* Instance() {
    return StartedSingleton<Service, Tag>::Get([] { return std::make_shared<Service>(); });
  }
  void Start() {
    starts++;
    thread.Start();
  }
  std::atomic<int> starts{0};
  std::atomic<Service*> seen{nullptr};
  // The body asks for the Service tag whichever instance runs it. Get() still holds the lock
  // during Start(), so this call blocks until the instance is in its slot.
  OnceThread thread{[this](LoopThread&) { seen.store(Instance<Service>()); },
                    LoopThread::Options::Guarded([](std::exception_ptr) {})};
};
struct Other;

TEST(StartedSingletonTest, MadeAndStartedOnceItsThreadFindingItPublished) {
  EXPECT_EQ(StartedSingleton<Service>::IfMade(), nullptr) << "looking makes none";
  EXPECT_EQ((StartedSingleton<Service>::Get([] { return std::shared_ptr<Service>(); })), nullptr)
      << "a make that gives none makes none";
  Service* made = Service::Instance<Service>();
  ASSERT_NE(made, nullptr);
  // The join makes sure the body has stored seen before it is read.
  made->thread.Join();
  EXPECT_EQ(made->seen.load(), made);
  EXPECT_EQ(Service::Instance<Service>(), made);
  EXPECT_EQ(StartedSingleton<Service>::IfMade(), made);
  EXPECT_EQ(made->starts.load(), 1);
  // A type kept twice: each tag its own instance.
  EXPECT_EQ((StartedSingleton<Service, Other>::IfMade()), nullptr);
  Service* other = Service::Instance<Other>();
  EXPECT_NE(other, made);
  EXPECT_EQ((StartedSingleton<Service, Other>::IfMade()), other);
  other->thread.Join();
}

}  // namespace
}  // namespace korvex::baselib::util::sync
