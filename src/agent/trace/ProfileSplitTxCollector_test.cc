/*
 * Drives the splitting collector through the child and step-split queues into a zip thread and
 * checks the packs that reach a recording sink. Make builds that chain, the test adds steps, and
 * Ship then turns each thread's Step by hand on the test's own thread, so results don't depend on
 * scheduling. A settable clock decides the elapsed times, because a cut reads it at the moment the
 * further step is added. The last two tests differ: one runs real threads, the other uses the
 * process-wide instances and must stop them itself.
 */
#include "agent/trace/ProfileSplitTxCollector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/trace/ProfileStepThread.h"
#include "agent/trace/ProfileVirtualTxThread.h"
#include "agent/trace/TraceContext.h"
#include "agent/trace/ZipProfileThread.h"
#include "agent/trace/trace.h"
#include "agent/trace/trace_testing.h"
#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/ProfileStepSplitPack.h"
#include "baselib/lang/pack/ZipPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/step/DBCStep.h"
#include "baselib/lang/step/HttpcStepX.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/lang/step/ResultSetStep.h"
#include "baselib/lang/step/SqlStepX.h"
#include "baselib/lang/step/step.h"
#include "baselib/lang/value/value.h"
#include "baselib/util/compressutil/compressutil.h"
#include "baselib/util/hash/hash.h"
#include "test/support/ConfigFixture.h"
#include "test/support/Hex.h"
#include "test/support/RecordingSink.h"
#include "test/support/TestClock.h"

namespace korvex::agent::trace {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace step = korvex::baselib::lang::step;
using korvex::baselib::util::hash::HashStr;
using korvex::test::support::Hex;
using korvex::test::support::RecordingSink;
using tracetest::Hashes;
using tracetest::Method;

// Make sets the transaction's start 1000 ms before this, so a first cut with the clock left alone
// gives a child of 1000 ms.
constexpr int64_t kSplitTime = 1700003000000;
constexpr int64_t PARENT_TXID = 0x1234;

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A text of at most 253 bytes: its length byte, then its bytes.
std::vector<uint8_t> Text(const std::string& s) {
  std::vector<uint8_t> out(s.size() + 1);
  out[0] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), out.begin() + 1);
  return out;
}

std::vector<uint8_t> Bytes(const StepList& steps) { return step::ToBytesStep(steps); }

// Writes the child's fields out as a value, so a test can compare names, order and number widths
// in one go.
std::vector<uint8_t> FieldBytes(const pack::ProfilePack& p) {
  korvex::baselib::io::DataOutputX out;
  korvex::baselib::lang::value::WriteValue(out, *p.Transaction.Fields);
  return out.ToByteArray();
}

std::string DescOf(const StepPtr& st) {
  // A failed expectation doesn't end the function, so the cast below is right only for a message
  // step.
  EXPECT_EQ(st->GetStepType(), step::STEP_MESSAGE);
  return static_cast<const step::MessageStep&>(*st).Desc;
}

// A splitting collector for the transaction /order over a step-split thread and a
// virtual-transaction thread that feed one profile zip thread, none of them running: the test
// turns their steps.
class SplitCollectorTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    clock_ = &korvex::test::support::TestClock(kSplitTime);
    SetTraceSink(&sink_);
  }
  void TearDown() override {
    // The sink is a member of the fixture, so the global pointer to it must be cleared before the
    // fixture goes away.
    SetTraceSink(nullptr);
    ConfigFixture::TearDown();
  }

  // May be called several times in one test: each call replaces the whole chain, with the
  // collector last because it keeps references to the two threads and a pointer to the context.
  void Make(const char* conf, int64_t chunk) {
    Load(conf);
    clock_->Set(kSplitTime);
    zip_ = std::make_unique<ZipProfileThread>(ZipProfileThread::DefaultHooks(sink_),
                                              ZipProfileThread::Kind::kProfile);
    ProfileStepThread::Hooks sh = ProfileStepThread::DefaultHooks();
    // Captures the fixture, not the zip thread, so the hook looks up zip_ at each call.
    sh.ToZip = [this](ProfileStepThread::PackPtr p) { zip_->Add(std::move(p)); };
    steps_ = std::make_unique<ProfileStepThread>(sh);
    ProfileVirtualTxThread::Hooks vh = ProfileVirtualTxThread::DefaultHooks();
    vh.ToZip = [this](ProfileVirtualTxThread::PackPtr p) { zip_->Add(std::move(p)); };
    // Stands in for the default meter and keeps the elapsed times in the order the children are
    // handled.
    vh.Meter = [this](const korvex::baselib::lang::service::TxRecord& r) {
      metered_.push_back(r.Elapsed);
    };
    children_ = std::make_unique<ProfileVirtualTxThread>(vh);
    ctx_ = std::make_unique<TraceContext>();
    ctx_->Txid = PARENT_TXID;
    ctx_->ServiceName = "/order";
    ctx_->StartTime = kSplitTime - 1000;
    // The texts recorded so far are dropped afterwards, so that VirtualTxTexts counts for this
    // collector alone even when a test calls Make once per case.
    collector_ = std::make_unique<ProfileSplitTxCollector>(ctx_.get(), chunk, *steps_, *children_);
    (void)sink_.TakeTexts();
  }

  // Every queued child and chunk through its thread, then the zip thread until it falls quiet:
  // the packs inside the zip packs sent, by kind.
  struct Shipped {
    std::vector<std::shared_ptr<pack::ProfilePack>> children;
    std::vector<std::shared_ptr<pack::ProfileStepSplitPack>> chunks;
  };
  // The order matters: turning the children and the chunks fills the zip queue, so draining that
  // queue first would leave their packs behind.
  Shipped Ship() {
    while (children_->Queue.Size() > 0) children_->Step(0);
    while (steps_->Queue.Size() > 0) steps_->Step(0);
    while (zip_->Queue.Size() > 0) zip_->Step(0);
    zip_->Step(0);
    Shipped out;
    for (const auto& sent : sink_.Take()) {
      EXPECT_EQ(sent.route, RecordingSink::Route::kZip);
      const auto& env = static_cast<const pack::ZipPack&>(*sent.pack);
      std::vector<uint8_t> plain = env.Records;
      // Records are compressed only when the status says so; otherwise they are read as they are.
      if (env.Status == pack::ZIPPED) plain = *korvex::baselib::util::compressutil::UnZip(plain);
      korvex::baselib::io::DataInputX in(plain);
      for (int64_t i = 0; i < env.RecordCount; i++) {
        // The packs lie one after the other with no length between them, so the type chooses the
        // reader, and each Read must consume exactly its own pack for the next type to be found.
        const int16_t type = in.ReadShort();
        if (type == pack::PACK_PROFILE) {
          auto p = std::make_shared<pack::ProfilePack>();
          p->Read(in);
          out.children.push_back(p);
        } else {
          EXPECT_EQ(type, pack::PACK_PROFILE_STEP_SPLIT);
          auto p = std::make_shared<pack::ProfileStepSplitPack>();
          p->Read(in);
          out.chunks.push_back(p);
        }
      }
      // Bytes left over would mean that the record count or one of the readers disagrees with what
      // was written.
      EXPECT_EQ(in.Available(), 0);
    }
    return out;
  }

  // How often "Virtual-Tx" went to the text dictionary as a message text.
  int VirtualTxTexts() {
    // Matches by text alone and then checks kind and hash, so a wrong kind or hash fails the test
    // instead of lowering the count.
    int n = 0;
    for (const auto& t : sink_.Texts()) {
      if (t.text == "Virtual-Tx") {
        EXPECT_EQ(t.kind, pack::TEXT_MESSAGE);
        EXPECT_EQ(t.hash, HashStr("Virtual-Tx"));
        n++;
      }
    }
    return n;
  }

  korvex::test::support::FakeClock* clock_ = nullptr;
  // Members are destroyed in reverse order: the collector goes before the context and threads it
  // refers to, and these before the zip thread and the sink they feed.
  RecordingSink sink_;
  std::unique_ptr<ZipProfileThread> zip_;
  std::unique_ptr<ProfileStepThread> steps_;
  std::unique_ptr<ProfileVirtualTxThread> children_;
  std::unique_ptr<TraceContext> ctx_;
  std::unique_ptr<ProfileSplitTxCollector> collector_;
  std::vector<int32_t> metered_;
};

TEST_F(SplitCollectorTest, OrderSplitsIntoTwoVirtualChildren) {
  Make("", 3);
  // Step i is method i; steps 0 to 2 become /order-1 (cut at 1000 ms when step 3 comes), steps 3
  // to 5 /order-2 (cut at 1500 ms when step 6 comes).
  const int32_t starts[] = {0, 300, 600, 1000, 1200, 1400, 1500, 1600};
  for (int32_t i = 0; i < 8; i++) {
    // Set before step 6 is added, because that Add makes the second cut: the child lasts 1500 -
    // 1000 = 500 ms. The SQL figures come after the first cut, so only the second child carries
    // them.
    if (i == 6) {
      clock_->Set(kSplitTime + 500);
      ctx_->SqlCount = 2;
      ctx_->SqlTime = 30;
    }
    collector_->Add(Method(i, 0, starts[i]));
  }
  // Two pointers fit in the parent's chunk of three, so none has gone ahead.
  EXPECT_EQ(collector_->GetSplitCount(), 0);
  const StepList parent = collector_->GetSteps();
  // Two pointers, then the steps 6 and 7 that no further step has pushed out.
  ASSERT_EQ(parent.size(), 4u);
  // Five are asked for, but only the current child chunk is looked at, and the pointers don't
  // count.
  EXPECT_EQ(Hashes(collector_->GetLastSteps(5)), (std::vector<int32_t>{6, 7}));
  // Two children, but the shared text is sent just for the first.
  EXPECT_EQ(VirtualTxTexts(), 1);

  const Shipped out = Ship();
  ASSERT_EQ(out.children.size(), 2u);
  EXPECT_TRUE(out.chunks.empty());
  const pack::ProfilePack& c1 = *out.children[0];
  const pack::ProfilePack& c2 = *out.children[1];
  const std::string desc1 = "/order-1 <" + std::to_string(c1.Transaction.Txid) + ">";
  const std::string desc2 = "/order-2 <" + std::to_string(c2.Transaction.Txid) + ">";
  EXPECT_NE(c1.Transaction.Txid, c2.Transaction.Txid);

  // The parent: a message step per child (start, hash of "Virtual-Tx", time, value 0, the
  // child's service and id), then methods 6 and 7 (parent -1, index, start, version 0, hash,
  // elapsed, cpu, memory, no stack).
  ASSERT_EQ(HashStr("Virtual-Tx"), 0x6FC3F58A);
  EXPECT_EQ(Bytes(parent), Cat({Hex("07 00 00 00 04 6F C3 F5 8A 02 03 E8 00"), Text(desc1),
                                Hex("07 00 00 02 03 E8 04 6F C3 F5 8A 02 01 F4 00"), Text(desc2),
                                Hex("11 01 FF 01 06 02 05 DC 00 01 06 00 00 00 00 00"),
                                Hex("11 01 FF 01 07 02 06 40 00 01 07 00 00 00 00 00")}));

  // The children: their own ids, the parent's id among their fields, their service, cut time and
  // elapsed time; steps moved to the child's own time 0.
  const struct {
    // Refers into the packs that out owns, so out must outlive this table.
    const pack::ProfilePack& p;
    const char* service;
    int64_t end;
    int32_t elapsed;
    // ParentElapsed is the child's start plus its length: 0 + 1000 for the first, 1000 + 500 for
    // the second. FirstStepIdx is the index of the chunk's first step, 0 and 3.
    std::vector<uint8_t> fields;
    // Starts are relative to the child: step 4 began at 1200 in the parent and the second child at
    // 1000, which leaves 200.
    std::vector<uint8_t> steps;
  } want[] = {
      {c1, "/order-1", kSplitTime, 1000,
       Cat({Hex("50 01 04"), Text("ParentTxid"), Hex("14 02 12 34"), Text("TxType"), Hex("32"),
            Text("Virtual"), Text("FirstStepIdx"), Hex("14 00"), Text("ParentElapsed"),
            Hex("14 02 03 E8")}),
       Hex("11 01 FF 00 00 00 00 00 00 00 00 00"
           "11 01 FF 01 01 02 01 2C 00 01 01 00 00 00 00 00"
           "11 01 FF 01 02 02 02 58 00 01 02 00 00 00 00 00")},
      {c2, "/order-2", kSplitTime + 500, 500,
       Cat({Hex("50 01 06"), Text("ParentTxid"), Hex("14 02 12 34"), Text("TxType"), Hex("32"),
            Text("Virtual"), Text("FirstStepIdx"), Hex("14 01 03"), Text("ParentElapsed"),
            Hex("14 02 05 DC"), Text("ParentSqlCount"), Hex("14 01 02"), Text("ParentSqlTime"),
            Hex("14 01 1E")}),
       Hex("11 01 FF 01 03 00 00 01 03 00 00 00 00 00"
           "11 01 FF 01 04 02 00 C8 00 01 04 00 00 00 00 00"
           "11 01 FF 01 05 02 01 90 00 01 05 00 00 00 00 00")},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.service);
    const auto& r = w.p.Transaction;
    EXPECT_EQ(w.p.Time, w.end);
    EXPECT_EQ(r.EndTime, w.end);
    EXPECT_EQ(r.Service, HashStr(w.service));
    EXPECT_EQ(r.Elapsed, w.elapsed);
    EXPECT_EQ(FieldBytes(w.p), w.fields) << korvex::test::support::ToHex(FieldBytes(w.p));
    EXPECT_EQ(w.p.Steps, w.steps) << korvex::test::support::ToHex(w.p.Steps);
    // The pack holds only the hash of the service, so the name itself must have gone to the text
    // dictionary under that hash.
    bool named = false;
    for (const auto& t : sink_.Texts()) {
      named |= t.kind == pack::TEXT_SERVICE && t.hash == r.Service && t.text == w.service;
    }
    EXPECT_TRUE(named);
  }
  // Each child counts in the hit map with its own elapsed time.
  EXPECT_EQ(metered_, (std::vector<int32_t>{1000, 500}));
}

TEST_F(SplitCollectorTest, ChildrenByStepCount) {
  struct Case {
    // With chunks of three, n steps above zero give (n - 1) / 3 children, rounded down: 4 steps
    // give 1 and 7 give 2.
    int steps;
    size_t children;
    std::vector<int32_t> kept;  // hashes of the parent's own steps after its pointers
  } cases[] = {
      {3, 0, {0, 1, 2}},  // a child is cut only when a further step comes
      {4, 1, {3}},
      {7, 2, {6}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    Make("", 3);
    for (int i = 0; i < c.steps; i++) collector_->Add(Method(i));
    // Holds after a cut as well, since the step that caused it opens the next chunk.
    EXPECT_EQ(collector_->HasStep(), c.steps > 0);
    const StepList steps = collector_->GetSteps();
    ASSERT_EQ(steps.size(), c.children + c.kept.size());
    // Skips the pointers, which stand before the parent's own steps.
    EXPECT_EQ(
        Hashes(StepList(steps.begin() + static_cast<std::ptrdiff_t>(c.children), steps.end())),
        c.kept);
    EXPECT_EQ(VirtualTxTexts(), c.children > 0 ? 1 : 0) << "once per transaction that is split";
    const Shipped out = Ship();
    ASSERT_EQ(out.children.size(), c.children);
    // Pointers and children come in the same order, so the i-th pointer must carry the id of the
    // i-th child shipped.
    for (size_t i = 0; i < c.children; i++) {
      EXPECT_EQ(DescOf(steps[i]), "/order-" + std::to_string(i + 1) + " <" +
                                      std::to_string(out.children[i]->Transaction.Txid) + ">");
    }
  }
}

TEST_F(SplitCollectorTest, ChildLostOnAFullQueueIsNotReferenced) {
  // No thread takes from the queue until Ship, so one child fills it.
  Make("trace_txsplit_queue_size=1\n", 2);
  // Children are cut at steps 2, 4 and 6: the first waits in the queue, the next two are refused.
  for (int i = 0; i < 7; i++) collector_->Add(Method(i));
  StepList steps = collector_->GetSteps();
  // The pointer to the first child, and step 6, which opened a new chunk after the last refusal.
  ASSERT_EQ(steps.size(), 2u);
  // A search from the end limited to position 0 is a test for the prefix; the id behind it is
  // random.
  EXPECT_EQ(DescOf(steps[0]).rfind("/order-1 <", 0), 0u);
  Shipped out = Ship();
  ASSERT_EQ(out.children.size(), 1u);
  EXPECT_EQ(DescOf(steps[0]),
            "/order-1 <" + std::to_string(out.children[0]->Transaction.Txid) + ">");

  // With room again, the next child is sent and pointed to; its message starts where the lost
  // ones ended.
  clock_->Set(kSplitTime + 700);
  // Step 7 fills the chunk that step 6 opened, and step 8 cuts it. The two refused children used
  // up the numbers 2 and 3, so this one is /order-4.
  for (int i = 7; i < 9; i++) collector_->Add(Method(i));
  steps = collector_->GetSteps();
  ASSERT_EQ(steps.size(), 3u);
  out = Ship();
  ASSERT_EQ(out.children.size(), 1u);
  EXPECT_EQ(DescOf(steps[1]),
            "/order-4 <" + std::to_string(out.children[0]->Transaction.Txid) + ">");
  const auto& m = static_cast<const step::MessageStep&>(*steps[1]);
  // The first cut was at 1000 ms and the refused ones came with the clock standing still, so the
  // start stayed at 1000; the cut at 1700 makes 700.
  EXPECT_EQ(m.StartTime, 1000);
  EXPECT_EQ(m.Time, 700);
}

TEST_F(SplitCollectorTest, ParentPointersGoAheadAsStepSplitPacks) {
  Make("", 2);
  // Children are cut at steps 2, 4, 6 and 8; the third pointer finds the parent's chunk full.
  for (int i = 0; i < 9; i++) collector_->Add(Method(i));
  // The pointer to /order-3 finds two pointers waiting and sends them off as chunk 0; /order-4
  // then fits beside it.
  EXPECT_EQ(collector_->GetSplitCount(), 1);
  const StepList steps = collector_->GetSteps();
  // The two pointers still held, and step 8.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(DescOf(steps[0]).rfind("/order-3 <", 0), 0u);
  EXPECT_EQ(DescOf(steps[1]).rfind("/order-4 <", 0), 0u);

  const Shipped out = Ship();
  ASSERT_EQ(out.children.size(), 4u);
  ASSERT_EQ(out.chunks.size(), 1u);
  const auto& chunk = *out.chunks[0];
  EXPECT_EQ(chunk.Inx, 0);
  EXPECT_EQ(chunk.Txid, PARENT_TXID);
  EXPECT_EQ(chunk.Time, kSplitTime);
  // The clock stands still: /order-1 takes the first 1000 ms, /order-2 none.
  const auto desc = [&](size_t i) {
    return "/order-" + std::to_string(i + 1) + " <" +
           std::to_string(out.children[i]->Transaction.Txid) + ">";
  };
  EXPECT_EQ(chunk.Steps, Cat({Hex("07 00 00 00 04 6F C3 F5 8A 02 03 E8 00"), Text(desc(0)),
                              Hex("07 00 00 02 03 E8 04 6F C3 F5 8A 00 00"), Text(desc(1))}));
}

TEST_F(SplitCollectorTest, PushedStepIsStoredAtItsPop) {
  Make("", 4);
  tracetest::ExpectPushedStepStoredAtItsPop(*collector_);
}

TEST_F(SplitCollectorTest, ChildFiguresCountedFromItsSteps) {
  Make("", 3);
  // Builds new steps at each call, so that nothing done to the steps of one case can show in the
  // next.
  const auto steps = [] {
    auto sql = std::make_shared<step::SqlStepX>();
    // The first step's index, expected back as FirstStepIdx in both cases.
    sql->Index = 7;
    sql->StartTime = 110;
    sql->Elapsed = 5;
    auto httpc = std::make_shared<step::HttpcStepX>();
    httpc->StartTime = 120;
    httpc->Elapsed = 7;
    auto rs = std::make_shared<step::ResultSetStep>();
    rs->StartTime = 130;
    rs->Fetch = 3;
    rs->Elapsed = 2;
    auto dbc = std::make_shared<step::DBCStep>();
    dbc->StartTime = 140;
    dbc->Elapsed = 4;
    // The method step at the end belongs to none of the counted kinds and must leave the figures
    // alone.
    return StepList{sql, httpc, rs, dbc, Method(9, 11, 150)};
  };
  struct Case {
    int32_t childStart;
    // Each pair is a count and a time; for dbc there is only a time.
    int32_t sql[2], httpc[2], fetch[2], dbc;
    // Where the SQL step starts as sent: 110 - 100 = 10 when moved, 110 when not.
    int32_t firstStart;
    std::vector<std::string> keys;
  } cases[] = {
      {100,
       {1, 5},
       {1, 7},
       {3, 2},
       4,
       10,
       {"ParentTxid", "TxType", "FirstStepIdx", "ParentElapsed", "ParentHttpCallCount",
        "ParentFetchTime", "ParentDbcTime"}},
      // A negative start: neither moved nor counted.
      {-1, {0, 0}, {0, 0}, {0, 0}, 0, 110, {"ParentTxid", "TxType", "FirstStepIdx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.childStart);
    // The parent's figures are the same in both cases, so their absence from the second child's
    // fields is due to its negative start alone.
    ctx_->HttpcCount = 6;
    ctx_->RsTime = (int64_t{1} << 32) + 8;  // cut to 32 bits: 8
    ctx_->DbcTime = 9;
    ctx_->SqlCount = -2;  // not above 0: left out
    // Goes to the virtual-transaction thread directly, past the collector, so the child's start
    // and length can be chosen freely.
    ASSERT_TRUE(children_->Add(kSplitTime, "/order-1", 77, c.childStart, 50, *ctx_, steps()));
    const Shipped out = Ship();
    ASSERT_EQ(out.children.size(), 1u);
    const auto& r = out.children[0]->Transaction;
    EXPECT_EQ(r.Txid, 77);
    EXPECT_EQ(r.SqlCount, c.sql[0]);
    EXPECT_EQ(r.SqlTime, c.sql[1]);
    EXPECT_EQ(r.HttpcCount, c.httpc[0]);
    EXPECT_EQ(r.HttpcTime, c.httpc[1]);
    EXPECT_EQ(r.SqlFetchCount, c.fetch[0]);
    EXPECT_EQ(r.SqlFetchTime, c.fetch[1]);
    EXPECT_EQ(r.DbcTime, c.dbc);
    // The size together with the check of each key shows that the fields are exactly these, with
    // ParentSqlCount left out.
    EXPECT_EQ(r.Fields->Size(), static_cast<int64_t>(c.keys.size()));
    for (const auto& k : c.keys) EXPECT_TRUE(r.Fields->ContainsKey(k)) << k;
    EXPECT_EQ(r.Fields->GetLong("FirstStepIdx"), 7);
    if (c.childStart >= 0) {
      // The child's start plus its length, 100 + 50.
      EXPECT_EQ(r.Fields->GetLong("ParentElapsed"), 150);
      EXPECT_EQ(r.Fields->GetLong("ParentFetchTime"), 8);
    }
    // The steps block opens with the SQL step: type, parent, index, start.
    korvex::baselib::io::DataInputX in(out.children[0]->Steps);
    // Fields are read in the order written, so parent and index must be read past before the start
    // is reached.
    EXPECT_EQ(in.ReadByte(), step::STEP_SQL_X);
    (void)in.ReadDecimal();
    (void)in.ReadDecimal();
    EXPECT_EQ(in.ReadDecimal(), c.firstStart);
  }

  // A child without steps is dropped without a word.
  ASSERT_TRUE(children_->Add(kSplitTime, "/order-2", 78, 0, 50, *ctx_, {}));
  // The queue accepted the child, so it is at the thread's turn that it disappears, and no pack
  // reaches the sink.
  EXPECT_TRUE(Ship().children.empty());
}

TEST_F(SplitCollectorTest, RunningThreadCarriesAChildToTheSink) {
  Make("profile_zip_max_wait_time=20\n", 2);
  // The step-split thread is not started: three steps in chunks of two make one child and a single
  // pointer, which stays in the parent.
  zip_->Start();
  children_->Start();
  for (int i = 0; i < 3; i++) collector_->Add(Method(i));
  // The zip thread's wait runs on the test clock.
  ASSERT_TRUE(korvex::test::support::PumpUntil(
      *clock_, [&] { return sink_.WaitFor(1, std::chrono::milliseconds(0)); }));
  // Both threads must have ended before Ship, which turns the same objects from this thread.
  children_->Stop();
  zip_->Stop();
  children_->Join();
  zip_->Join();
  const Shipped out = Ship();
  ASSERT_EQ(out.children.size(), 1u);
  EXPECT_EQ(out.children[0]->Transaction.Fields->GetLong("ParentTxid"), PARENT_TXID);
}

TEST_F(SplitCollectorTest, SplitModeGivesTheSplittingCollectorAndItsRunningThread) {
  Load("split_profile_enabled=true\ntrace_txsplit_queue_size=3\n");
  TraceContext ctx;
  // The context makes its own collector from the configuration, so the setting has to be loaded
  // before the context is built.
  EXPECT_NE(dynamic_cast<ProfileSplitTxCollector*>(ctx.Profile.get()), nullptr);
  ProfileVirtualTxThread& thread = GetInstanceProfileVirtualTxThread();
  EXPECT_EQ(&thread, &GetInstanceProfileVirtualTxThread());
  // The instance is shared by the whole process, and its queue follows the configured size, also
  // when the configuration is reloaded below.
  EXPECT_EQ(thread.Queue.GetCapacity(), 3);
  Reload("split_profile_enabled=true\ntrace_txsplit_queue_size=0\n");
  EXPECT_EQ(thread.Queue.GetCapacity(), 1000) << "a queue without a bound is not made";
  EXPECT_TRUE(thread.Running());
  // The threads must not outlive the configuration of this test.
  for (auto* t : {&GetInstanceProfileStepThread()}) {
    t->Stop();
    t->Join();
  }
  thread.Stop();
  thread.Join();
  EXPECT_FALSE(thread.Running());
}

}  // namespace
}  // namespace korvex::agent::trace
