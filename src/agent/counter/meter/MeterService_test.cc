/*
 * Checks the meter's sums, classes, hit map and caller tables by adding hand-made records and
 * taking the result out again. Most tests go through Add, then GetAndResetBucket or ResetStat, and
 * rely on a take leaving an empty meter behind, so that one case does not disturb the next. The
 * last test runs feeders against a taking thread and compares totals alone. The alert checks are
 * not exercised here.
 */
#include "agent/counter/meter/MeterService.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "baselib/lang/PKIND.h"
#include "baselib/lang/POID.h"
#include "test/support/ConfigFixture.h"

namespace korvex::agent::counter::meter {
namespace {

namespace lang = korvex::baselib::lang;
using korvex::baselib::lang::service::TxRecord;

// The agent's own project code in these tests. A caller given with it is metered by object id, one
// given with 99 counts as another project's.
constexpr int64_t kOwn = 77;

TxRecord Tx(int32_t elapsed, uint8_t error_level = 0) {
  TxRecord tx;
  tx.Elapsed = elapsed;
  tx.ErrorLevel = error_level;
  return tx;
}

// The columns that hold hits, with their counts.
std::vector<std::pair<int, int>> HitColumns(const HitBucket& b) {
  std::vector<std::pair<int, int>> out;
  for (size_t c = 0; c < b.Hitmap->Hit.size(); c++) {
    if (b.Hitmap->Hit[c] != 0) out.emplace_back(static_cast<int>(c), b.Hitmap->Hit[c]);
  }
  return out;
}

class MeterServiceTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // Puts the upper bound of the satisfied class at 1200 ms and that of the tolerated class at
    // 4800, the figures behind the cases of the first test.
    Load("apdex_time=1200\n");
  }
  MeterService m_;
};

TEST_F(MeterServiceTest, ApdexClassesAtTheirBounds) {
  struct Case {
    int32_t elapsed;
    uint8_t error_level;
    uint8_t apdex;  // in the record afterwards (it starts at 9)
    int satisfied, tolerated, error;
  };
  // The rows sit on both sides of each bound: 1200 and 1201, 4800 and 4801, and error levels 19
  // and 20. A 10 ms transaction at level 20 is in no class however fast it was.
  const Case cases[] = {
      {0, 0, 2, 1, 0, 0},        {1200, 0, 2, 1, 0, 0}, {1201, 0, 1, 0, 1, 0},
      {4800, 0, 1, 0, 1, 0},     {4801, 0, 9, 0, 0, 0}, {10, 20, 9, 0, 0, 1},
      {10, 19, 2, 1, 0, 0},      {10, 30, 9, 0, 0, 1},  {-5, 0, 2, 1, 0, 0},
      {5000000, 30, 9, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elapsed << " ms, level " << int{c.error_level});
    TxRecord tx = Tx(c.elapsed, c.error_level);
    // 9 is a value Add does not assign, so finding it afterwards proves that the field was left
    // alone.
    tx.Apdex = 9;
    m_.Add(tx, 0, 0, 0, kOwn);
    auto b = m_.GetAndResetBucket();
    EXPECT_EQ(tx.Apdex, c.apdex);
    EXPECT_EQ(b->CountSatisfied, c.satisfied);
    EXPECT_EQ(b->CountTolerated, c.tolerated);
    EXPECT_EQ(b->Error, c.error);
    EXPECT_EQ(b->CountTotal, 1);
    EXPECT_EQ(b->Count, 1);
  }
}

TEST_F(MeterServiceTest, ApdexTimeIsReadFromTheConfiguration) {
  Load("apdex_time=100\n");
  // The tolerated class ends at 4 * 100 = 400 ms, so 401 falls outside and its record keeps the
  // Apdex of 0 it was made with.
  TxRecord t1 = Tx(400), t2 = Tx(401);
  m_.Add(t1, 0, 0, 0, kOwn);
  m_.Add(t2, 0, 0, 0, kOwn);
  auto b = m_.GetAndResetBucket();
  EXPECT_EQ(b->CountTolerated, 1);
  EXPECT_EQ(t1.Apdex, 1);
  EXPECT_EQ(t2.Apdex, 0);
}

TEST_F(MeterServiceTest, SumsMinMaxAndSquares) {
  TxRecord txs[] = {Tx(0), Tx(300), Tx(-5), Tx(100, 20)};
  txs[1].DbcTime = 5;
  txs[1].SqlTime = 7;
  txs[1].HttpcTime = 11;
  txs[3].SqlTime = 1;
  for (auto& tx : txs) m_.Add(tx, 0, 0, 0, kOwn);
  EXPECT_EQ(txs[2].Elapsed, 0);  // clamped in the record itself

  auto b = m_.GetAndResetBucket();
  EXPECT_EQ(b->Count, 4);
  EXPECT_EQ(b->Timesum, 400);
  EXPECT_EQ(b->DbcSum, 5);
  EXPECT_EQ(b->SqlSum, 8);
  EXPECT_EQ(b->HttpcSum, 11);
  EXPECT_EQ(b->Error, 1);
  EXPECT_EQ(b->TimeSqrSum, 300 * 300 + 100 * 100);
  EXPECT_EQ(b->TimeMax, 300);
  // The 0 ms transactions leave the minimum unset for the next one.
  EXPECT_EQ(b->TimeMin, 100);
  // The first columns are 125 ms wide, so 300 ms falls in column 2. Column 0 holds the other
  // three: 0, the clamped -5 and 100.
  EXPECT_EQ(HitColumns(*b), (std::vector<std::pair<int, int>>{{0, 3}, {2, 1}}));
  EXPECT_EQ(b->Hitmap->Error[0], 1);  // 100 ms with error level 20: column 0

  // A second take with no Add between must find a new bucket, with nothing carried over from the
  // first.
  auto fresh = m_.GetAndResetBucket();
  EXPECT_EQ(fresh->Count, 0);
  EXPECT_EQ(fresh->TimeMin, 0);
  EXPECT_TRUE(HitColumns(*fresh).empty());
}

TEST_F(MeterServiceTest, HitMapColumnOfElapsedTime) {
  struct Case {
    int32_t elapsed;
    int column;
  };
  // The rows mark the ends of bands whose columns grow wider: 40 columns up to 5000 ms, then 20
  // each up to 10000, 20000, 40000 and 80000. From 80000 on, everything lands in the last column,
  // 119.
  const Case cases[] = {{0, 0},       {124, 0},     {125, 1},     {4999, 39},       {5000, 40},
                        {9999, 59},   {10000, 60},  {19999, 79},  {20000, 80},      {39999, 99},
                        {40000, 100}, {79999, 119}, {80000, 119}, {2000000000, 119}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    TxRecord tx = Tx(c.elapsed, 20);
    m_.Add(tx, 0, 0, 0, kOwn);
    auto b = m_.GetAndResetBucket();
    EXPECT_EQ(HitColumns(*b), (std::vector<std::pair<int, int>>{{c.column, 1}}));
    EXPECT_EQ(b->Hitmap->Error[static_cast<size_t>(c.column)], 1);
  }
}

TEST_F(MeterServiceTest, VirtualTransactionsReachOnlyTheHitMap) {
  TxRecord tx = Tx(6000, 20);
  m_.AddVirtualTx(tx);
  TxRecord negative = Tx(-5);
  m_.AddVirtualTx(negative);
  // Add would have set this to 0 in the record. AddVirtualTx takes the record as const, and the
  // hit map puts the negative time in column 0.
  EXPECT_EQ(negative.Elapsed, -5);
  auto b = m_.GetAndResetBucket();
  EXPECT_EQ(b->Count, 0);
  EXPECT_EQ(b->CountTotal, 0);
  EXPECT_EQ(b->Timesum, 0);
  // Columns 40 to 59 share the 5000 ms from 5000 to 10000, 250 ms each, so 6000 ms is column 40 +
  // 1000 / 250 = 44.
  EXPECT_EQ(HitColumns(*b), (std::vector<std::pair<int, int>>{{0, 1}, {44, 1}}));
  EXPECT_EQ(b->Hitmap->Error[44], 1);
}

TEST_F(MeterServiceTest, CallerMetersByKindOfCaller) {
  TxRecord tx = Tx(100, 20);
  tx.DbcTime = 1;
  tx.SqlTime = 2;
  tx.HttpcTime = 3;
  m_.Add(tx, kOwn, 5, 0, kOwn);   // no caller object: Unknown only
  m_.Add(tx, kOwn, 5, 42, kOwn);  // own project: by object id, with the DB, SQL, HTTP-call sums
  m_.Add(tx, 99, 6, 43, kOwn);    // another project: count, time and error only
  auto s = m_.ResetStat();

  EXPECT_EQ(s.Unknown.Count, 1);
  EXPECT_EQ(s.Unknown.Timesum, 100);
  EXPECT_EQ(s.Unknown.Error, 1);

  ASSERT_NE(s.StatByOID, nullptr);
  ASSERT_EQ(s.StatByOID->Size(), 1);
  const BucketSimple& own = *s.StatByOID->Get(42).Get();
  EXPECT_EQ(own.Count, 1);
  EXPECT_EQ(own.Timesum, 100);
  EXPECT_EQ(own.DbcSum, 1);
  EXPECT_EQ(own.SqlSum, 2);
  EXPECT_EQ(own.HttpcSum, 3);
  EXPECT_EQ(own.Error, 1);

  ASSERT_NE(s.StatByPOID, nullptr);
  ASSERT_EQ(s.StatByPOID->Size(), 1);
  const BucketSimple& other = *s.StatByPOID->Get(lang::POID(99, 43)).Get();
  EXPECT_EQ(other.Count, 1);
  EXPECT_EQ(other.Timesum, 100);
  EXPECT_EQ(other.Error, 1);
  // The record carries 1, 2 and 3 for these sums, so a total of 0 shows that they are dropped for
  // a caller of another project.
  EXPECT_EQ(other.DbcSum + other.SqlSum + other.HttpcSum, 0);

  // Both known callers by project and kind; the caller without object id never.
  ASSERT_NE(s.StatByPKIND, nullptr);
  EXPECT_EQ(s.StatByPKIND->Size(), 2);
  EXPECT_EQ(s.StatByPKIND->Get(lang::PKIND(kOwn, 5)).Get()->Count, 1);
  EXPECT_EQ(s.StatByPKIND->Get(lang::PKIND(99, 6)).Get()->Count, 1);
}

TEST_F(MeterServiceTest, CallerSwitches) {
  Load("tx_caller_meter_pkind_enabled=false\n");
  TxRecord tx = Tx(100);
  m_.Add(tx, kOwn, 5, 42, kOwn);
  auto s = m_.ResetStat();
  // Switching off the meter by kind leaves the one by object id at work.
  EXPECT_NE(s.StatByOID, nullptr);
  EXPECT_EQ(s.StatByPKIND, nullptr);

  Load("tx_caller_meter_enabled=false\n");
  m_.Add(tx, kOwn, 5, 42, kOwn);
  m_.Add(tx, kOwn, 5, 0, kOwn);
  s = m_.ResetStat();
  EXPECT_EQ(s.StatByOID, nullptr);
  EXPECT_EQ(s.StatByPKIND, nullptr);
  EXPECT_EQ(s.Unknown.Count, 0);
  // ResetStat does not touch the bucket, so the transaction from before the second load is still
  // in it, together with the two after.
  EXPECT_EQ(m_.GetAndResetBucket()->Count, 3);  // the bucket still counts every one
}

TEST_F(MeterServiceTest, CallerTablesEvictTheOldestAt308) {
  struct Case {
    const char* name;
    int64_t pcode;
    std::function<int64_t(const CallerStat&)> size;
    std::function<bool(const CallerStat&, int32_t)> has;
  };
  // The table by object id fills only from callers of the own project, hence kOwn in its row. The
  // other two are filled with project 99, which reaches both of them.
  const Case cases[] = {
      {"StatByOID", kOwn, [](const CallerStat& s) { return s.StatByOID->Size(); },
       [](const CallerStat& s, int32_t oid) { return s.StatByOID->ContainsKey(oid); }},
      // Bounded from the first cycle on, like every table that replaces it.
      {"StatByPOID", 99, [](const CallerStat& s) { return s.StatByPOID->Size(); },
       [](const CallerStat& s, int32_t oid) {
         return s.StatByPOID->ContainsKey(lang::POID(99, oid));
       }},
      {"StatByPKIND", 99, [](const CallerStat& s) { return s.StatByPKIND->Size(); },
       [](const CallerStat& s, int32_t kind) {
         return s.StatByPKIND->ContainsKey(lang::PKIND(99, kind));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; round++) {  // the table made at start, then a replacement
      TxRecord tx = Tx(1);
      // k serves as kind and as object id, so each pass adds one new key to whichever table is
      // looked at.
      for (int32_t k = 1; k <= 307; k++) m_.Add(tx, c.pcode, k, k, kOwn);
      auto full = m_.ResetStat();
      EXPECT_EQ(c.size(full), 307);
      EXPECT_TRUE(c.has(full, 1));

      // ResetStat has put an empty table in place, so these are 308 new keys again. The last
      // evicts key 1, the oldest, and leaves 2 to 308.
      for (int32_t k = 1; k <= 308; k++) m_.Add(tx, c.pcode, k, k, kOwn);
      auto over = m_.ResetStat();
      EXPECT_EQ(c.size(over), 307);
      EXPECT_FALSE(c.has(over, 1));
      EXPECT_TRUE(c.has(over, 2));
      EXPECT_TRUE(c.has(over, 308));
    }
  }
}

TEST_F(MeterServiceTest, ResetStatTakesOnlyWhatCounted) {
  auto none = m_.ResetStat();
  EXPECT_EQ(none.StatByOID, nullptr);
  EXPECT_EQ(none.StatByPKIND, nullptr);
  EXPECT_EQ(none.StatByPOID, nullptr);
  EXPECT_EQ(none.Unknown.Count, 0);

  TxRecord tx = Tx(10);
  m_.Add(tx, kOwn, 1, 5, kOwn);
  m_.Add(tx, kOwn, 1, 0, kOwn);
  auto first = m_.ResetStat();
  EXPECT_EQ(first.StatByOID->Get(5).Get()->Count, 1);
  EXPECT_EQ(first.Unknown.Count, 1);

  // The same key as before, so a write that still reached the taken table would show there as a
  // count of 2.
  m_.Add(tx, kOwn, 1, 5, kOwn);
  auto second = m_.ResetStat();
  EXPECT_EQ(first.StatByOID->Get(5).Get()->Count, 1);  // the taken table is no longer written
  EXPECT_EQ(second.StatByOID->Get(5).Get()->Count, 1);
  EXPECT_EQ(second.Unknown.Count, 0);

  m_.Add(tx, kOwn, 1, 5, kOwn);
  m_.Clear();
  EXPECT_EQ(m_.ResetStat().StatByOID, nullptr);
  EXPECT_EQ(m_.GetAndResetBucket()->Count, 0);
}

TEST_F(MeterServiceTest, NothingIsLostWhileTheCounterThreadTakes) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 20000;
  std::atomic<bool> done{false};
  int64_t counted = 0, arrivals = 0, callers = 0;
  // Bucket, arrivals and caller tables are taken in separate steps, so a transaction may appear in
  // one of them a round earlier than in another. For that reason nothing is compared inside the
  // loop.
  std::thread taker([&] {
    while (!done.load()) {
      auto b = m_.GetAndResetBucket();
      counted += b->Count;
      arrivals += m_.TakeArrival();
      auto s = m_.ResetStat();
      // 7 is the only caller id the feeders use and a table is handed over only when it holds an
      // entry, so the lookup finds one.
      if (s.StatByOID) callers += s.StatByOID->Get(7).Get()->Count;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> feeders;
  for (int t = 0; t < kThreads; t++) {
    feeders.emplace_back([&] {
      for (int i = 0; i < kPerThread; i++) {
        TxRecord tx = Tx(3);
        m_.AddArrival();
        m_.Add(tx, kOwn, 1, 7, kOwn);
      }
    });
  }
  for (auto& f : feeders) f.join();
  done.store(true);
  // After this join the plain integers the thread summed into can be read and written here without
  // a lock.
  taker.join();
  // The feeders may have added after the thread's last round. This final take collects the rest,
  // without which the totals could fall short of 3 * 20000 = 60000.
  counted += m_.GetAndResetBucket()->Count;
  arrivals += m_.TakeArrival();
  auto s = m_.ResetStat();
  if (s.StatByOID) callers += s.StatByOID->Get(7).Get()->Count;

  EXPECT_EQ(counted, kThreads * kPerThread);
  EXPECT_EQ(arrivals, kThreads * kPerThread);
  EXPECT_EQ(callers, kThreads * kPerThread);
}

}  // namespace
}  // namespace korvex::agent::counter::meter
