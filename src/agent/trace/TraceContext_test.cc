#include "agent/trace/TraceContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/trace/ProfileCircularCollector.h"
#include "agent/trace/ProfileNormalCollector.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/trace_testing.h"
#include "baselib/lang/value/TextValue.h"
#include "test/support/ConfigFixture.h"

namespace korvex::agent::trace {
namespace {

using tracetest::Method;

class TraceContextTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    Load("");
  }
};

TEST_F(TraceContextTest, ClosingNoContextDoesNothing) {
  // Another test's contexts may wait in the pool.
  const size_t waiting = PooledTraceContexts();
  CloseTraceContext(nullptr);
  EXPECT_EQ(PooledTraceContexts(), waiting);
}

TEST_F(TraceContextTest, PooledContextComesBackEmpty) {
  auto ctx = NewTraceContext();
  TraceContext* first = ctx.get();
  const size_t waiting = PooledTraceContexts();
  ctx->Txid = 9;
  ctx->OriginURL = "/a/1";
  ctx->AppCtx = "shop";
  ctx->SqlCount = 3;
  ctx->EndCpu = -1;
  ctx->SetExtraFieldString("x-trace-id", "t");
  ctx->Profile->Add(Method(1));
  CloseTraceContext(std::move(ctx));
  ASSERT_EQ(PooledTraceContexts(), waiting + 1);

  auto again = NewTraceContext();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->Txid, 0);
  EXPECT_EQ(again->OriginURL, "");
  EXPECT_EQ(again->AppCtx, "");
  EXPECT_EQ(again->SqlCount, 0);
  EXPECT_EQ(again->EndCpu, 0);
  EXPECT_EQ(again->Fields, nullptr);
  ASSERT_NE(again->Profile, nullptr);
  EXPECT_FALSE(again->Profile->HasStep());
}

// A cleared context keeps the room of its texts, never their content: short, long and past
// what it keeps.
TEST_F(TraceContextTest, ClearedTextsAreEmptyWhateverTheirLength) {
  TraceContext ctx;
  const auto& texts = kContextTexts;
  const size_t lengths[] = {3, 40, 256, 257, 5000};
  for (size_t round = 0; round < 2; round++) {
    for (size_t i = 0; i < std::size(texts); i++) {
      ctx.*texts[i] = std::string(lengths[(i + round) % std::size(lengths)], 'x');
    }
    ctx.HttpcCount = 2;
    ctx.Clear();
    for (size_t i = 0; i < std::size(texts); i++) EXPECT_EQ(ctx.*texts[i], "") << i;
    EXPECT_EQ(ctx.HttpcCount, 0);
  }
}

// The next transaction's service URL is made in the storage of the one before, unless it grew
// past what is kept.
TEST_F(TraceContextTest, ServiceUrlReusesTheOneBeforeUnlessItGrewPastTheKeptRoom) {
  namespace urlutil = korvex::baselib::util::urlutil;
  struct Case {
    const char* name;
    size_t path_len;
    bool reused;
  } cases[] = {
      {"short", 40, true},
      {"past the kept room", 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceContext ctx;
    const std::string before = "http://h:8/" + std::string(c.path_len, 'p') + "?q=1";
    ctx.SetServiceURL(urlutil::NewURL(before));
    ctx.Clear();
    EXPECT_EQ(ctx.ServiceURL, nullptr);
    ctx.SetServiceURL(urlutil::NewURL("h/x"));
    ASSERT_NE(ctx.ServiceURL, nullptr);
    // A new URL of this short text would hold it in place.
    EXPECT_EQ(ctx.ServiceURL->Url.capacity() >= before.size(), c.reused);
    EXPECT_EQ(ctx.ServiceURL->Url, "h/x");
    EXPECT_EQ(ctx.ServiceURL->Path, "/x");
    EXPECT_EQ(ctx.ServiceURL->RawQuery, "");
    EXPECT_EQ(ctx.ServiceURL->Port, 80);
  }
}

TEST_F(TraceContextTest, PoolIsBoundedAndTakesAHeldContextBackWhenItsLastHolderLetsGo) {
  // Taking this many empties the pool first.
  std::vector<std::shared_ptr<TraceContext>> made;
  for (size_t i = 0; i < CTX_POOL_MAX + 5; i++) made.push_back(NewTraceContext());
  std::shared_ptr<TraceContext> held = made.back();
  held->Txid = 5;
  for (auto& ctx : made) CloseTraceContext(std::move(ctx));
  EXPECT_EQ(PooledTraceContexts(), CTX_POOL_MAX);
  // Still held: clearing it would pull the fields from under its holder.
  EXPECT_EQ(held->Txid, 5);

  for (auto& ctx : made) ctx = NewTraceContext();
  for (const auto& ctx : made) EXPECT_NE(ctx, held);
  ASSERT_EQ(PooledTraceContexts(), 0u);
  TraceContext* const raw = held.get();
  held.reset();
  ASSERT_EQ(PooledTraceContexts(), 1u);
  auto again = NewTraceContext();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Txid, 0);
}

// A reader on another thread (the active-stack service with its snapshot) reads a context and
// lets go of it; the worker closes the context after it, told only by a flag that orders
// nothing. Under ThreadSanitizer the clear must be ordered after the reader's reads.
TEST_F(TraceContextTest, ContextIsClearedOnlyAfterAReaderOnAnotherThreadLetGo) {
  for (int round = 0; round < 20; round++) {
    auto ctx = NewTraceContext();
    ctx->ServiceName = "shop";
    std::atomic<bool> done{false};
    std::string seen;
    std::thread reader([&seen, &done, held = ctx]() mutable {
      seen = held->ServiceName;
      held.reset();
      done.store(true, std::memory_order_relaxed);
    });
    while (!done.load(std::memory_order_relaxed)) std::this_thread::yield();
    CloseTraceContext(std::move(ctx));
    reader.join();
    EXPECT_EQ(seen, "shop");
  }
}

TEST_F(TraceContextTest, SameExtraFieldTwiceKeepsOneEntryWithTheSecondValue) {
  TraceContext ctx;
  EXPECT_EQ(ctx.Fields, nullptr);
  ctx.SetExtraFieldString("a", "1");
  ctx.SetExtraFieldString("b", "2");
  ctx.SetExtraFieldString("a", "3");
  ASSERT_NE(ctx.Fields, nullptr);
  EXPECT_EQ(ctx.Fields->ToString(), "{a=3,b=2}");
}

// A pooled context's normal collector is emptied rather than made again: the next transaction
// sees no step of the one before, numbering and nesting start over, and the limits are those
// configured now.
TEST_F(TraceContextTest, ClearedNormalCollectorStartsOverWithTheLimitsConfiguredNow) {
  TraceContext ctx;
  const IProfileCollector* first = ctx.Profile.get();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ctx.Profile->Push(Method(100));  // left open: later steps nest in it
    for (int i = 0; i < 40; i++) ctx.Profile->Add(Method(200 + i));
    Load(round == 0 ? "profile_step_normal_count=2\n" : "");
    ctx.Clear();
    EXPECT_EQ(ctx.Profile.get(), first);
    EXPECT_FALSE(ctx.Profile->HasStep());
    for (int i = 0; i < 4; i++) ctx.Profile->Add(Method(i));
    const StepList steps = ctx.Profile->GetSteps();
    const size_t kept = round == 0 ? 2 : 4;
    ASSERT_EQ(steps.size(), kept);
    for (size_t i = 0; i < kept; i++) {
      EXPECT_EQ(steps[i]->GetIndex(), static_cast<int32_t>(i));
      EXPECT_EQ(steps[i]->GetParent(), -1);
    }
  }
}

TEST_F(TraceContextTest, CollectorFollowsTheModeConfiguredNow) {
  struct Case {
    const char* conf;
    bool circular;
  } cases[] = {
      {"", false},
      {"circular_profile_enabled=true\n", true},
      {"circular_profile_enabled=true\nlarge_profile_enabled=true\nsplit_profile_enabled=true\n",
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.conf);
    Load(k.conf);
    TraceContext ctx;
    EXPECT_EQ(dynamic_cast<ProfileCircularCollector*>(ctx.Profile.get()) != nullptr, k.circular);
    // A reload applies at the next clear.
    Load(k.circular ? "" : "circular_profile_enabled=true\n");
    ctx.Clear();
    EXPECT_EQ(dynamic_cast<ProfileCircularCollector*>(ctx.Profile.get()) != nullptr, !k.circular);
  }
}

TEST(TraceContextManagerTest, FullTableLetsTheOldestGo) {
  struct Case {
    int32_t max;
    int puts;
    int64_t firstLeft;  // oldest txid still in the table
  } cases[] = {{3, 4, 2}, {3, 3, 1}, {0, 5001, 2}, {-1, 5000, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.max);
    TraceContextManager m(101, 0.75f, k.max);
    for (int64_t id = 1; id <= k.puts; id++)
      (void)m.ctxTable.Put(id, std::make_shared<TraceContext>());
    EXPECT_EQ(m.ctxTable.GetFirstKey(), k.firstLeft);
    EXPECT_FALSE(m.ctxTable.ContainsKey(k.firstLeft - 1));
  }
}

TEST(TraceContextManagerTest, ClearReleasesEveryContextToThePool) {
  TraceContextManager m(101, 0.75f, 10);
  for (int64_t id = 1; id <= 3; id++) (void)m.ctxTable.Put(id, NewTraceContext());
  const size_t waiting = PooledTraceContexts();
  m.Clear();
  EXPECT_EQ(m.ctxTable.Size(), 0);
  EXPECT_EQ(PooledTraceContexts(), waiting + 3);
}

TEST(TraceContextManagerTest, ReadersWalkInStartOrderUnderTheDispatchLock) {
  TraceContextManager m(101, 0.75f, 10);
  for (int64_t id : {7, 3, 5}) {
    auto ctx = std::make_shared<TraceContext>();
    ctx->Txid = id;
    (void)m.ctxTable.Put(id, ctx);
  }
  std::vector<int64_t> seen;
  bool dispatcherBlocked = true;
  m.ReadRunning([&](const TraceContext& ctx) {
    seen.push_back(ctx.Txid);
    auto tryLock = std::async(std::launch::async, [] {
      bool got = TraceContextManager::CtxLock().try_lock();
      if (got) TraceContextManager::CtxLock().unlock();
      return got;
    });
    dispatcherBlocked = dispatcherBlocked && !tryLock.get();
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{7, 3, 5}));
  EXPECT_TRUE(dispatcherBlocked);
}

TEST(TraceContextManagerTest, PackageAccessorsReachTheProcessTable) {
  const int64_t id = 0x7000000000000001;
  auto ctx = std::make_shared<TraceContext>();
  EXPECT_EQ(PutContext(id, ctx), nullptr);
  EXPECT_TRUE(ContainsTxid(id));
  EXPECT_EQ(GetContext(id), ctx);
  EXPECT_EQ(PutContext(id, ctx), ctx);
  EXPECT_EQ(RemoveContext(id), ctx);
  EXPECT_FALSE(ContainsTxid(id));
  EXPECT_EQ(RemoveContext(id), nullptr);
  EXPECT_EQ(GetContext(id), nullptr);
}

}  // namespace
}  // namespace korvex::agent::trace
