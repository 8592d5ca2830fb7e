#include "agent/trace/ProfileSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/stat/ErrorThrowable.h"
#include "agent/trace/trace_dispatch_testing.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/step/ActiveStackStep.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "test/support/Hex.h"

namespace korvex::agent::trace {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace udp = korvex::baselib::lang::pack::udp;
using Route = korvex::test::support::RecordingSink::Route;

class ProfileSenderTest : public tracetest::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    Conf("profile_zip_enabled=false");
  }
  // Runs one transaction of service /a through the dispatcher and one worker step; the profile
  // pack sent, or null.
  std::shared_ptr<pack::ProfilePack> Run(int32_t elapsed, bool error = false, int64_t mtid = 0,
                                         bool active = false, const std::string& uri = "/a") {
    Start(1, "h", uri, "GET", "10.0.0.1", 1000);
    if (error) {
      udp::UdpTxSqlPack sql;
      sql.Txid = 1;
      sql.Time = 1001;
      sql.Sql = "select 1";
      sql.ErrorType = "E";
      sql.ErrorMessage = "m";
      TxPut(sql);
    }
    if (active) {
      auto st = std::make_shared<korvex::baselib::lang::step::ActiveStackStep>();
      GetContext(1)->Profile->AddTail(st);
      GetContext(1)->ProfileActive = 1;
    }
    udp::UdpTxEndPack end;
    end.Txid = 1;
    end.Time = 1000 + elapsed;
    end.Mtid = mtid;
    end.Process();
    TxPut(end);
    (void)sink_.Take();
    EXPECT_TRUE(ProcessProfileQueue(0, sink_));
    const auto sent = sink_.Take();
    if (sent.empty()) return nullptr;
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].route, Route::kProfile);
    return std::static_pointer_cast<pack::ProfilePack>(sent[0].pack);
  }
};

TEST_F(ProfileSenderTest, SamplingDecisions) {
  struct Case {
    const char* what;
    int32_t elapsed;
    bool error;
    int64_t mtid;
    bool active;
    bool sent;
  } cases[] = {
      {"first of the service", 100, false, 0, false, true},
      {"second fast one", 100, false, 0, false, false},
      {"slow", 600, false, 0, false, true},
      {"at the base time", 500, false, 0, false, true},
      {"fast with an error", 100, true, 0, false, true},
      {"fast in a multi-server trace", 100, false, 9, false, true},
      {"fast with active stacks", 100, false, 0, true, true},
      {"fast again", 100, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = Run(c.elapsed, c.error, c.mtid, c.active);
    EXPECT_EQ(p != nullptr, c.sent);
    if (p) {
      EXPECT_EQ(p->Transaction.Elapsed, c.elapsed);
      EXPECT_EQ(p->Transaction.Active, c.active);
      EXPECT_EQ(p->Time, p->Transaction.EndTime);
    }
  }
}

TEST_F(ProfileSenderTest, FullServiceTableSendsWithoutCounting) {
  Conf("profile_zip_enabled=false\nstat_tx_max_count=1");
  ASSERT_NE(Run(100, false, 0, false, "/first"), nullptr);
  EXPECT_EQ(Run(100, false, 0, false, "/first"), nullptr);
  // A new service beyond the table's bound: always sent.
  EXPECT_NE(Run(100, false, 0, false, "/other"), nullptr);
  EXPECT_NE(Run(100, false, 0, false, "/other"), nullptr);
  EXPECT_EQ(korvex::agent::stat::GetInstanceStatTranx().Size(), 1);
}

TEST_F(ProfileSenderTest, RecordFields) {
  struct Case {
    const char* conf;
    int32_t elapsed;
    uint8_t level;
    std::string msg;
    int64_t endCpu;
    uint8_t apdex;
    const char* errorClass;
    size_t wantMsgLen;
    int32_t cpuTime;
  } cases[] = {
      {"", 1300, 0, "", 9, 1, "", 0, 4},
      {"", 5000, 0, "", -1, 0, "", 0, -1},
      {"", 100, 0, "", 5, 2, "", 0, 0},
      {"", 100, 20, std::string(300, 'x'), 5, 0, "E", 128, 0},
      // Cut on a whole character: the two bytes of the last one would reach byte 129.
      {"", 100, 20, std::string(127, 'x') + "\xC3\xA9", 5, 0, "E", 127, 0},
      {"txtext_error_length=0", 100, 20, std::string(300, 'x'), 5, 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conf) + " " + std::to_string(c.elapsed));
    Conf(c.conf);
    auto ctx = NewTraceContext();
    ctx->SetServiceURL(korvex::baselib::util::urlutil::NewURL("/path/x"));
    ctx->Elapsed = c.elapsed;
    ctx->ErrorLevel = c.level;
    ctx->StartCpu = 5;
    ctx->EndCpu = c.endCpu;
    ctx->HttpMethod = "POST";
    if (!c.msg.empty()) {
      auto thr = std::make_shared<korvex::agent::stat::ErrorThrowable>();
      thr->ErrorClassName = "E";
      thr->ErrorMessage = c.msg;
      ctx->Thr = thr;
    }
    const auto p = MakeProfilePack(*ctx);
    const auto& r = p->Transaction;
    EXPECT_EQ(r.Apdex, c.apdex);
    EXPECT_EQ(r.CpuTime, c.cpuTime);
    EXPECT_EQ(r.ErrorClass, c.errorClass);
    EXPECT_EQ(r.ErrorMessage.size(), c.wantMsgLen);
    EXPECT_EQ(r.TxName, "/path/x");
    EXPECT_EQ(r.HttpMethod, 2);  // POST
    EXPECT_NE(r.Fields, nullptr);
    EXPECT_EQ(ctx->Fields, r.Fields);
    CloseTraceContext(std::move(ctx));
  }
}

TEST_F(ProfileSenderTest, NegativeElapsedIsSentAsZero) {
  const auto p = Run(-5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Transaction.Elapsed, 0);
}

// A transaction whose URL is on trace_ignore_url_set or begins with trace_ignore_url_prefix is
// discarded at its end; one whose URL only shares a listed URL's name hash is sent.
TEST_F(ProfileSenderTest, StaticContextIsNotSent) {
  Conf(
      "profile_zip_enabled=false\ntrace_ignore_url_prefix=/static\n"
      "trace_ignore_url_set=/svc/wzsamewae, /health");
  struct Case {
    const char* url;
    bool sent;
  } cases[] = {
      {"/static/x.css", false},
      {"/svc/wzsamewae", false},
      {"/health", false},
      // The same CRC-32 as /svc/wzsamewae.
      {"/svc/vajfgmizc", true},
      {"/svc/other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Start(1, "h", c.url);
    End(1);
    (void)sink_.Take();
    EXPECT_EQ(ProcessProfileQueue(0, sink_), c.sent);
    EXPECT_EQ(sink_.Take().size(), c.sent ? 1u : 0u);
  }
  auto ctx = NewTraceContext();
  ctx->IsStaticContents = true;
  PutProfileQueue(ctx);
  EXPECT_TRUE(ProcessProfileQueue(0, sink_));
  EXPECT_TRUE(sink_.Take().empty());
}

// One worker step takes every ended context there (up to its batch) and sends their profiles
// in queue order; the next step finds none.
TEST_F(ProfileSenderTest, AWorkerStepProcessesTheQueuedContextsInOrder) {
  constexpr int kEnded = 5;
  for (int i = 1; i <= kEnded; i++) {
    // Each the first of its service: every profile is sent.
    Start(i, "h", "/s" + std::to_string(i));
    End(i);
  }
  (void)sink_.Take();
  EXPECT_TRUE(ProcessProfileQueue(0, sink_));
  const auto sent = sink_.Take();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kEnded));
  for (int i = 0; i < kEnded; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].route, Route::kProfile);
    const auto& p = static_cast<const pack::ProfilePack&>(*sent[i].pack);
    EXPECT_EQ(p.Transaction.TxName, "/s" + std::to_string(i + 1));
  }
  EXPECT_FALSE(ProcessProfileQueue(0, sink_));
}

// Contexts ended under a batch reach the queue in order, all at once as it goes or as it reaches
// its maximum; a batch made inside another changes nothing.
TEST_F(ProfileSenderTest, ABatchHoldsEndedContextsBackUntilItGoes) {
  ProfileQueue& q = GetProfileQueue();
  std::vector<std::shared_ptr<TraceContext>> ended;
  const auto end_one = [&] {
    ended.push_back(NewTraceContext());
    PutProfileQueue(ended.back());
  };
  {
    ProfileBatch outer;
    {
      ProfileBatch inner;
      end_one();
    }
    EXPECT_EQ(q.Size(), 0);
    while (ended.size() < ProfileBatch::kMax - 1) end_one();
    EXPECT_EQ(q.Size(), 0);
    end_one();
    EXPECT_EQ(q.Size(), static_cast<int64_t>(ProfileBatch::kMax));
    end_one();
    EXPECT_EQ(q.Size(), static_cast<int64_t>(ProfileBatch::kMax));
  }
  ASSERT_EQ(q.Size(), static_cast<int64_t>(ended.size()));
  for (const auto& ctx : ended) EXPECT_EQ(q.GetNoWait(), ctx);
  end_one();  // no batch: at once
  EXPECT_EQ(q.GetNoWait(), ended.back());
}

// A worker asleep on the queue wakes when the outermost batch goes, and takes its contexts in
// order.
TEST_F(ProfileSenderTest, ASleepingWorkerWakesWhenTheBatchGoes) {
  ProfileQueue& q = GetProfileQueue();
  std::atomic<bool> looked{false};
  std::shared_ptr<TraceContext> taken;
  std::thread worker([&] {
    // The wait looks at its stop condition under the queue's lock before it sleeps, so a put
    // made after `looked` finds it asleep.
    taken = q.GetWait(10000, [&] {
      looked = true;
      return false;
    });
  });
  while (!looked) std::this_thread::yield();
  auto first = NewTraceContext();
  auto second = NewTraceContext();
  const auto start = std::chrono::steady_clock::now();
  {
    const ProfileBatch outer;
    PutProfileQueue(first);
    {
      const ProfileBatch inner;
      PutProfileQueue(second);
    }
    EXPECT_EQ(q.Size(), 0);  // the inner end queued nothing
  }
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(taken, first);
  EXPECT_EQ(q.GetNoWait(), second);
}

// What the worker hands the zip thread: the profile pack's bytes, the header fields stamped after
// the record and steps were written out as a sender stamps them.
TEST(WriteProfileTest, WritesTheProfilePackLayout) {
  pack::ProfilePack p;
  auto msg = std::make_shared<korvex::baselib::lang::step::MessageStep>();
  msg->Parent = 1;
  msg->Index = 2;
  msg->Desc = "d";
  const StepList steps{msg};
  auto written = WriteProfile(p, steps);
  // Type code, the short header, the all-zero record (mark, blob length 53, its fields), then the
  // step block as a blob of 11 bytes.
  const std::string record =
      "0A 35 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 00 00 00 00 | 00 | 00 00"
      " | 00 00 00 00 | 00 00 00 00 | 00 | 00 | 00 | 00 | 00 | 00 | 00 | 00 00 00 | 00 | 00"
      " | 00 | 00 | 00 | 00 00 00 | 00 00 00 00";
  const std::string block = " | 0B | 07 01 01 01 02 00 00 00 00 01 64";
  using korvex::test::support::Hex;
  using korvex::test::support::ToHex;
  EXPECT_EQ(ToHex(pack::ToBytesPack(*written)),
            ToHex(Hex("03 00 | 00 | 00 00 00 00 | 00 00 00 00 00 00 00 00 | " + record + block)));
  // The long form: byte 9, decimal Pcode, Oid, Okind, Onode, Time.
  written->SetPCODE(5);
  written->SetOID(6);
  written->SetOKIND(7);
  written->SetONODE(8);
  written->SetTime(0x10);
  EXPECT_EQ(ToHex(pack::ToBytesPack(*written)),
            ToHex(Hex("03 00 | 09 01 05 | 00 00 00 06 | 00 00 00 07 | 00 00 00 08 | "
                      "00 00 00 00 00 00 00 10 | " +
                      record + block)));
}

// The same bytes as the profile pack with the steps as its block, whatever the block's length
// prefix, and after a block too large for the worker to keep its room.
TEST(WriteProfileTest, WritesWhatTheProfilePackWrites) {
  struct Case {
    const char* what;
    std::vector<size_t> descs;  // one message step each, with a text this long
  } cases[] = {
      {"no steps", {}},
      {"two steps", {3, 10}},
      {"a block past the one-byte length", {300}},
      {"a block past the two-byte length", {70000}},
      {"a small block after a large one", {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pack::ProfilePack p;
    p.Time = 1700000000123;
    auto& r = p.Transaction;
    r.Txid = 42;
    r.EndTime = 1700000000123;
    r.Service = -7;
    r.Elapsed = 250;
    r.SqlCount = 1;
    r.TxName = "/svc/checkout";
    r.Fields = std::make_shared<korvex::baselib::lang::value::MapValue>();
    r.Fields->PutString("k", "v");
    r.Fields->PutLong("n", 12);
    StepList steps;
    for (size_t n : c.descs) {
      auto m = std::make_shared<korvex::baselib::lang::step::MessageStep>();
      m->Hash = 9;
      m->Desc = std::string(n, 'd');
      steps.push_back(m);
    }
    auto written = WriteProfile(p, steps);
    p.SetProfile(steps);
    EXPECT_EQ(pack::ToBytesPack(*written), pack::ToBytesPack(p));
  }
}

// At the stop the transactions the queue holds go down the road until the stop's deadline; what
// is left then, and a transaction that ends later, is counted among the dropped. Each case in a
// child of its own: the stop closes the process's one queue.
TEST_F(ProfileSenderTest, AtTheStopTheQueuedTransactionsGoOnUntilTheDeadlineThenCount) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int64_t by;  // from now
    size_t profiles;
    int32_t left;
  };
  const Case cases[] = {{"before the deadline", 60000, 3, 0}, {"past it", -1, 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          // Slower than the base time: each is profiled.
          for (int64_t id = 1; id <= 3; id++) {
            Start(id, "h", "/a" + std::to_string(id));
            End(id, 2000);
          }
          (void)sink_.Take();
          const int64_t dropped = ProfileQueueDropped();
          const pack::Contents left =
              FinishProfiles(korvex::baselib::util::dateutil::SystemNow() + c.by);
          size_t profiles = 0;
          for (const auto& sent : sink_.Take()) profiles += sent.route == Route::kProfile;
          Start(4, "h", "/a4");
          End(4, 2000);
          const bool ok = profiles == c.profiles && left.transactions == c.left &&
                          ProfileQueueDropped() == dropped + c.left + 1 &&
                          GetProfileQueue().Size() == 0;
          if (!ok) {
            std::fprintf(stderr, "profiles %zu, left %d, dropped %lld\n", profiles,
                         left.transactions,
                         static_cast<long long>(ProfileQueueDropped() - dropped));
          }
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// shutdown=true leaves the workers to the stop: the transactions that end until it goes on to
// profiles, and only the stop (FinishProfiles) ends the workers. Ended at once, they would leave
// what the application socket still hands on to fill the queue, whose oldest would be dropped.
// In a child of its own: the workers run until the process's stop.
TEST_F(ProfileSenderTest, ShutdownLeavesTheWorkersToTheStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Conf("profile_zip_enabled=false\nshutdown=true\n");
        StartProfileSender();
        for (int64_t id = 1; id <= 3; id++) {
          Start(id, "h", "/s" + std::to_string(id));
          End(id, 2000);
        }
        size_t profiles = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (profiles < 3 && std::chrono::steady_clock::now() < until) {
          for (const auto& sent : sink_.Take()) profiles += sent.route == Route::kProfile;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const pack::Contents left =
            FinishProfiles(korvex::baselib::util::dateutil::SystemNow() + 1000);
        if (profiles != 3 || left.transactions != 0) {
          std::fprintf(stderr, "profiles %zu, left %d\n", profiles, left.transactions);
        }
        // The services' threads that shutdown=true ended are never joined: leave without the
        // exit handlers, which would report them as leaked.
        std::fflush(stderr);
        std::_Exit(profiles == 3 && left.transactions == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A written profile holds a short body in itself and a longer one apart: the same bytes on
// either side of the bound, one step's text a byte longer each time across it.
TEST(WriteProfileTest, SameBytesOnEitherSideOfTheHeldBody) {
  pack::ProfilePack p;
  p.Transaction.Txid = 7;
  bool short_seen = false, long_seen = false;
  for (size_t n = 800; n < 1100; n++) {
    SCOPED_TRACE(n);
    auto m = std::make_shared<korvex::baselib::lang::step::MessageStep>();
    m->Desc = std::string(n, 'd');
    const StepList steps{m};
    auto written = WriteProfile(p, steps);
    pack::ProfilePack whole = p;
    whole.SetProfile(steps);
    const std::vector<uint8_t> want = pack::ToBytesPack(whole);
    ASSERT_EQ(pack::ToBytesPack(*written), want);
    // The type code (2 bytes) and the short header (13 bytes) come before the body.
    (want.size() - 2 - 13 <= 1024 ? short_seen : long_seen) = true;
  }
  EXPECT_TRUE(short_seen);
  EXPECT_TRUE(long_seen);
}

}  // namespace
}  // namespace korvex::agent::trace
