/*
 * Parks packs by transaction id in a collector and checks what comes back out, in what order, and
 * how much may be held. Some cases point the collector's Put option at a Recorder and call Replay
 * or Sweep themselves, so the outcome does not depend on timing. The others start the collector's
 * thread and poll until a five second deadline. One case leaves Put unset, so replayed packs
 * travel through the real dispatcher and must close a live transaction.
 */
#include "agent/trace/MissingProfileCollector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent/trace/trace.h"
#include "agent/trace/trace_dispatch_testing.h"
#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "baselib/lang/step/step.h"
#include "baselib/util/dateutil/dateutil.h"

namespace korvex::agent::trace {
namespace {

namespace udp = korvex::baselib::lang::pack::udp;
namespace step = korvex::baselib::lang::step;
using korvex::baselib::util::dateutil::SystemNow;
using tracetest::DispatchFixture;

std::unique_ptr<udp::UdpPack> SqlPack(int64_t txid, const char* sql = "select 1") {
  auto p = udp::CreatePack(udp::TX_SQL, udp::UDP_PACK_VERSION);
  auto& s = static_cast<udp::UdpTxSqlPack&>(*p);
  s.Txid = txid;
  s.Time = 1010;
  s.Elapsed = 3;
  s.Dbc = "db://x";
  s.Sql = sql;
  s.Process();
  return p;
}

// The default time lies after the 1010 that SqlPack sets, so the pair reads as a step followed by
// its end.
std::unique_ptr<udp::UdpPack> EndPack(int64_t txid, int64_t time = 1100) {
  auto p = udp::CreatePack(udp::TX_END, udp::UDP_PACK_VERSION);
  auto& e = static_cast<udp::UdpTxEndPack&>(*p);
  e.Txid = txid;
  e.Time = time;
  e.Process();
  return p;
}

// What a collector handed to its dispatcher: (type, txid) in order.
class Recorder {
 public:
  // Copies the type and txid out under the lock, so nothing of the pack is held after the call.
  // The collector's thread may be in here while the test reads Seen.
  void Put(udp::UdpPack& p) {
    std::lock_guard lock(mu_);
    seen_.emplace_back(p.GetPackType(), static_cast<udp::AbstractPack&>(p).Txid);
  }
  std::vector<std::pair<uint8_t, int64_t>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint8_t, int64_t>> seen_;
};

// The lambda keeps a reference to r, so the recorder must outlive the collector. The tests declare
// it first, which destroys it last.
MissingProfileCollector::Options Into(Recorder& r) {
  MissingProfileCollector::Options o;
  o.Put = [&r](udp::UdpPack& p) { r.Put(p); };
  return o;
}

class MissingProfileCollectorTest : public DispatchFixture {};

TEST_F(MissingProfileCollectorTest, StepsAndEndThatOvertookTheStartAreReplayedOnItsThread) {
  MissingProfileCollector::Options o;  // into the real dispatcher
  o.Wait = std::chrono::milliseconds(20);
  MissingProfileCollector c(std::move(o));
  c.Start();
  // The end pack is parked before the SQL step on purpose: replayed in arrival order, it would
  // close the transaction before the step could join it.
  c.Add(7, EndPack(7));
  c.Add(7, SqlPack(7));
  EXPECT_TRUE(c.ContainsTxid(7));
  EXPECT_EQ(c.Packs(), 2U);

  Start(7, "h", "/a");
  // Comes after Start, because the replayed packs need an open transaction to land in.
  c.AddTxid(7);
  std::shared_ptr<TraceContext> ended;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The assignment keeps the context for the checks after the loop. The deadline turns an end that
  // never comes into a failed assertion instead of a hang.
  while (!(ended = Ended()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  c.Stop();
  ASSERT_NE(ended, nullptr) << "the end pack closed the transaction";
  // The SQL step went in before the end pack closed the transaction.
  const StepList steps = ended->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 1U);
  EXPECT_EQ(steps[0]->GetStepType(), step::STEP_SQL_X);
  EXPECT_FALSE(c.ContainsTxid(7));
  EXPECT_EQ(c.Packs(), 0U);
}

TEST_F(MissingProfileCollectorTest, OnlyTheLastEndPackIsReplayedAndLast) {
  Recorder r;
  MissingProfileCollector c(Into(r));
  c.Add(7, EndPack(7, 1));
  c.Add(7, SqlPack(7));
  c.Add(7, EndPack(7, 2));
  c.Add(7, SqlPack(7));
  c.Add(8, SqlPack(8));
  // Five packs went in but four are held: the second end pack of 7 took the place of the first.
  // Replaying 7 removes three, which leaves the one pack of 8.
  EXPECT_EQ(c.Packs(), 4U);
  c.Replay(7);
  using P = std::pair<uint8_t, int64_t>;
  EXPECT_EQ(r.Seen(), (std::vector<P>{{udp::TX_SQL, 7}, {udp::TX_SQL, 7}, {udp::TX_END, 7}}));
  EXPECT_EQ(c.Packs(), 1U);
  c.Replay(7);  // nothing left
  EXPECT_EQ(r.Seen().size(), 3U);
}

TEST_F(MissingProfileCollectorTest, ExpiredEntriesHandStepsOnAndOnlyLogTheirEnd) {
  Recorder r;
  MissingProfileCollector c(Into(r));
  // Read before the packs are added, so at t0 + 29999 neither of them can have reached the age of
  // 30000 ms.
  const int64_t t0 = SystemNow();
  c.Add(7, SqlPack(7));
  c.Add(7, EndPack(7));
  // The default max time is 30000 ms: not yet at exactly that age.
  c.Sweep(t0 + 30000 - 1);
  EXPECT_TRUE(c.ContainsTxid(7));
  EXPECT_TRUE(r.Seen().empty());
  // The wide margin absorbs the time between t0 and the adds: a pack added 5 ms after t0 is 59995
  // ms old here, still well past the limit.
  c.Sweep(t0 + 60000);
  EXPECT_FALSE(c.ContainsTxid(7));
  using P = std::pair<uint8_t, int64_t>;
  EXPECT_EQ(r.Seen(), (std::vector<P>{{udp::TX_SQL, 7}}));
  EXPECT_EQ(c.Packs(), 0U);
}

TEST_F(MissingProfileCollectorTest, TheThreadSweepsAfterTheInterval) {
  // With both settings at zero an entry is due as soon as the thread sweeps, so the test need not
  // wait out the default age.
  Conf("profile_missing_txid_max_time=0\nprofile_missing_txid_interval=0");
  Recorder r;
  auto o = Into(r);
  o.Wait = std::chrono::milliseconds(5);
  MissingProfileCollector c(std::move(o));
  c.Start();
  c.Add(9, SqlPack(9));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (c.ContainsTxid(9) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  c.Stop();
  EXPECT_FALSE(c.ContainsTxid(9));
  EXPECT_EQ(r.Seen().size(), 1U);
}

TEST_F(MissingProfileCollectorTest, BoundedInTransactionsPacksPerTransactionAndPacksInAll) {
  struct Case {
    const char* name;
    size_t maxPerTxid;
    size_t maxPacks;
    int txids;
    int packsEach;
    int64_t wantTxids;
    size_t wantPacks;
    bool firstKept;
  } cases[] = {
      // 2001 ids: the first one's packs are gone, a start for it replays nothing.
      {"transactions", 1024, 16384, 2001, 1, 2000, 2000, false},
      {"per transaction", 3, 16384, 2, 10, 2, 6, true},
      {"in all", 1024, 10, 4, 4, 2, 8, false},
  };
  // In the second case each id offers 10 packs and keeps 3, so 2 ids hold 6. In the third, the
  // limit of 10 is met by ids 1 and 2 with four packs each and two of id 3. The expected 2 ids
  // with 8 packs fit whole transactions leaving oldest first: id 3's third pack pushes out id 1,
  // and id 4's third pushes out id 2.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Recorder r;
    auto o = Into(r);
    o.MaxPacksPerTxid = k.maxPerTxid;
    o.MaxPacks = k.maxPacks;
    MissingProfileCollector c(std::move(o));
    for (int id = 1; id <= k.txids; ++id) {
      for (int i = 0; i < k.packsEach; ++i) c.Add(id, SqlPack(id));
    }
    EXPECT_EQ(c.Txids(), k.wantTxids);
    EXPECT_EQ(c.Packs(), k.wantPacks);
    EXPECT_EQ(c.ContainsTxid(1), k.firstKept);
    c.Replay(1);
    // Every id is offered the same number of packs, so a surviving id 1 holds an equal share: 6
    // packs over 2 ids gives 3.
    EXPECT_EQ(r.Seen().size(), k.firstKept ? k.wantPacks / static_cast<size_t>(k.wantTxids) : 0U);
  }
}

// The limit of one refuses the second SQL pack but not the end pack. If the end were refused too,
// a replay could not close the transaction.
TEST_F(MissingProfileCollectorTest, AFullTransactionStillTakesItsEndPack) {
  Recorder r;
  auto o = Into(r);
  o.MaxPacksPerTxid = 1;
  MissingProfileCollector one(std::move(o));
  one.Add(5, SqlPack(5));
  one.Add(5, SqlPack(5));
  one.Add(5, EndPack(5));
  one.Replay(5);
  using P = std::pair<uint8_t, int64_t>;
  EXPECT_EQ(r.Seen(), (std::vector<P>{{udp::TX_SQL, 5}, {udp::TX_END, 5}}));
}

TEST_F(MissingProfileCollectorTest, AddTxidQueuesOnlyParkedIdsAndAFullQueueRefuses) {
  Recorder r;
  auto o = Into(r);
  o.QueueSize = 1;
  o.Wait = std::chrono::milliseconds(1);
  MissingProfileCollector c(std::move(o));
  c.AddTxid(1);  // nothing parked: not queued
  c.Add(2, SqlPack(2));
  c.Add(3, SqlPack(3));
  c.AddTxid(2);
  c.AddTxid(3);  // refused: the queue holds one id
  // Started only after both AddTxid calls, so no thread can empty the one-slot queue between them
  // and the refusal of id 3 is certain.
  c.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (c.ContainsTxid(2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  c.Stop();
  using P = std::pair<uint8_t, int64_t>;
  EXPECT_EQ(r.Seen(), (std::vector<P>{{udp::TX_SQL, 2}}));
  EXPECT_TRUE(c.ContainsTxid(3)) << "left for the expiry sweep";
}

}  // namespace
}  // namespace korvex::agent::trace
