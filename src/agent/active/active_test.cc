/*
 * Checks the stack senders and the transaction snapshots against contexts started through the
 * dispatch fixture. A test starts transactions, sometimes sets context fields directly, calls the
 * function and then looks at two places: the packs and texts captured by the sink, and the steps
 * kept in the transaction's profile. The snapshot tests compare key order as well as values, so
 * adding, removing or moving a key in the code means changing the expected lists here.
 */
#include "agent/active/active.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/trace/TraceContext.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/trace_dispatch_testing.h"
#include "baselib/lang/pack/ActiveStackPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/UdpActiveStackPack1.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/step/ActiveStackStep.h"
#include "baselib/lang/step/step.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/ListValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"

namespace korvex::agent::active {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace step = korvex::baselib::lang::step;
namespace udp = korvex::baselib::lang::pack::udp;
namespace value = korvex::baselib::lang::value;
namespace trace = korvex::agent::trace;
using korvex::baselib::util::dateutil::SystemNow;
using korvex::baselib::util::hash::HashStr;

class ActiveTest : public trace::tracetest::DispatchFixture {
 protected:
  // The active-stack packs sent so far.
  std::vector<std::shared_ptr<pack::ActiveStackPack>> StackPacks() {
    std::vector<std::shared_ptr<pack::ActiveStackPack>> out;
    // The sink may hold packs of other types; the cast gives null for those and they are skipped.
    for (const auto& s : sink_.Packs()) {
      if (auto p = std::dynamic_pointer_cast<pack::ActiveStackPack>(s.pack)) out.push_back(p);
    }
    return out;
  }
  // The active-stack steps of a running transaction.
  static std::vector<std::shared_ptr<step::ActiveStackStep>> StackSteps(int64_t txid) {
    // The transaction must be running and have a profile, since neither pointer is checked below.
    std::vector<std::shared_ptr<step::ActiveStackStep>> out;
    // As kept: GetSteps would number them afresh.
    for (const auto& st : trace::GetContext(txid)->Profile->GetLastSteps(1000)) {
      if (auto a = std::dynamic_pointer_cast<step::ActiveStackStep>(st)) out.push_back(a);
    }
    return out;
  }
};

// With a depth of 3, blank lines are dropped before counting, so "l1\nl2\n\nl3" still yields three
// lines. Type 3 keeps the same first three lines but in reverse order, which shows that the cut
// comes before the reversal.
TEST_F(ActiveTest, StackLinesAreCutToTheDepthAndOrderedByAppType) {
  struct Case {
    int appType;
    std::string stack;
    std::vector<std::string> kept;
  } cases[] = {
      {4, "l1\nl2\n\nl3\nl4\nl5\n", {"l1", "l2", "l3"}},
      {21, "l1\nl2\nl3\nl4\nl5", {"l1", "l2", "l3"}},
      {3, "l1\n\nl2\nl3\nl4\nl5", {"l3", "l2", "l1"}},
      {1, "only", {"only"}},
      {1, "same\nsame", {"same", "same"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stack);
    // The PHP types read their keys under a prefix.
    Load(
        "trace_active_callstack_depth=3\nkorvex.trace_active_callstack_depth=3\n"
        "zivorarev.trace_active_callstack_depth=3",
        k.appType);
    // Transaction 1 is reused by every case, so state and captured output are cleared to let each
    // case expect exactly one pack and one step.
    Reset();
    (void)sink_.Take();
    (void)sink_.TakeTexts();
    // Started 1500 ms in the past, which makes 1500 the lower bound for Elapsed; the 5000 ms of
    // slack below allows for a slow run.
    Start(1, "h", "/a", "GET", "10.0.0.1", SystemNow() - 1500);
    SendActiveStack(1, k.stack);

    const auto packs = StackPacks();
    ASSERT_EQ(packs.size(), 1U);
    const auto& p = *packs[0];
    // The expected hashes are built from the kept lines in their final order, so both the cut and
    // the direction are checked.
    std::vector<int32_t> want;
    int32_t xored = 0;
    for (const auto& line : k.kept) {
      want.push_back(HashStr(line));
      xored ^= HashStr(line);
    }
    EXPECT_EQ(p.CallStack, want);
    EXPECT_EQ(p.CallStackHash, xored);
    EXPECT_EQ(p.ProfileSeq, 1);
    EXPECT_EQ(p.Service, trace::GetContext(1)->ServiceHash);
    EXPECT_GE(p.Elapsed, 1500);
    EXPECT_LT(p.Elapsed, 1500 + 5000);
    EXPECT_NE(p.Seq, 0);
    // The text of each kept line is sent besides its hash, and a repeated line is sent again:
    // "same\nsame" expects two texts. Other kinds of text are filtered out.
    std::vector<std::string> texts;
    for (const auto& t : sink_.Texts()) {
      if (t.kind == pack::TEXT_STACK_ELEMENTS) texts.push_back(t.text);
    }
    EXPECT_EQ(texts, k.kept);

    const auto steps = StackSteps(1);
    ASSERT_EQ(steps.size(), 1U);
    // Pack and step must agree on Seq and on the elapsed time, as both describe the same moment.
    EXPECT_EQ(steps[0]->Seq, p.Seq);
    EXPECT_TRUE(steps[0]->HasCallstack);
    EXPECT_EQ(steps[0]->StartTime, p.Elapsed);
    EXPECT_EQ(trace::GetContext(1)->ProfileActive, 1);
  }
}

// XOR of a value with itself is 0, so a zero CallStackHash does not mean that the stack was empty.
TEST_F(ActiveTest, TwoIdenticalLinesHashToZero) {
  Start(1, "h", "/a");
  SendActiveStack(1, "a.b(C.java:1)\na.b(C.java:1)");
  ASSERT_EQ(StackPacks().size(), 1U);
  EXPECT_EQ(StackPacks()[0]->CallStackHash, 0);
}

// The cases sit around the boundary: index -1 leaves the step unnumbered, while 0 numbers it even
// with a parent of -1.
TEST_F(ActiveTest, APack39TakesItsTimeAndNumbersTheStepOnlyWithAnIndex) {
  struct Case {
    int32_t index;
    int32_t parent;
    bool numbered;
  } cases[] = {{-1, -1, false}, {4, 2, true}, {0, -1, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.index);
    Reset();
    (void)sink_.Take();
    // Fixed times make the result exact: 1250 from the pack minus the start at 1000 is 250,
    // whatever the real clock says.
    Start(1, "h", "/a", "GET", "10.0.0.1", 1000);
    udp::UdpActiveStackPack1 p;
    p.Txid = 1;
    p.Time = 1250;
    p.Index = k.index;
    p.Parent = k.parent;
    p.Stack = "x\ny";
    SendActiveStack1(p);
    const auto packs = StackPacks();
    ASSERT_EQ(packs.size(), 1U);
    EXPECT_EQ(packs[0]->Time, 1250);
    EXPECT_EQ(packs[0]->Elapsed, 250);
    const auto steps = StackSteps(1);
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_EQ(steps[0]->StartTime, 250);
    EXPECT_EQ(steps[0]->IsTrue(step::FLAG_ALREADY_SET_INDEX), k.numbered);
    if (k.numbered) {
      EXPECT_EQ(steps[0]->Index, k.index);
      EXPECT_EQ(steps[0]->Parent, k.parent);
    }
  }
}

// Covers both reasons for dropping an answer: id 99 was never started, and the SQL pack names a
// running transaction but has the wrong type.
TEST_F(ActiveTest, AnswersForNoRunningTransactionOrOtherPacksAreDropped) {
  SendActiveStack(99, "a\nb");
  udp::UdpActiveStackPack1 p1;
  p1.Txid = 99;
  SendActiveStack1(p1);
  Start(1, "h", "/a");
  udp::UdpTxSqlPack other;
  other.Txid = 1;
  SendActiveStack1(other);
  // Looks at packs of every type, so an unexpected pack of another kind would fail the test too.
  EXPECT_TRUE(sink_.Packs().empty());
  EXPECT_TRUE(StackSteps(1).empty());
}

TEST_F(ActiveTest, TheListHasOneRowPerRunningTransactionInTableOrder) {
  const int64_t now = SystemNow();
  // 5 is started before 3 on purpose: the rows are expected in that order, not sorted by id.
  Start(5, "h", "/five", "GET", "10.0.0.1", now - 2000);
  Start(3, "h", "/three", "POST", "10.0.0.2", now - 100);
  {
    // The pointer refers to the live context, so these writes show up in the list. The values
    // differ from one another, so a swapped column is noticed.
    auto c = trace::GetContext(3);
    c->SqlCount = 4;
    c->SqlTime = 40;
    c->HttpcCount = 2;
    c->HttpcTime = 20;
    c->ThreadId = 77;
    c->WClientId = 12;
    c->StartCpu = 50;
    c->EndCpu = 10;  // negative use shows as 0
    c->StartMalloc = 100;
    c->EndMalloc = 350;
    c->ActiveDbc = 6;
    c->ActiveSqlhash = 7;
    c->ActiveHttpcHash = 8;
  }
  const auto m = GetActiveTxList();
  const std::vector<std::string> keys = {
      "time",       "tx_hash",   "tx_name",  "profile", "ip",       "userid",
      "wclientId",  "elapsed",   "cputime",  "malloc",  "sqlCount", "sqlTime",
      "httpcCount", "httpcTime", "threadId", "act_dbc", "act_sql",  "act_httpc"};
  std::vector<std::string> got;
  for (auto e = m->Keys(); e.HasMoreElements();) got.push_back(e.NextString());
  // Compares the order of the keys too, which follows the order in which the lists were created.
  EXPECT_EQ(got, keys);
  auto list = [&](const char* k) { return std::dynamic_pointer_cast<value::ListValue>(m->Get(k)); };
  auto at = [&](const char* k, int64_t i) {
    return std::dynamic_pointer_cast<value::DecimalValue>(list(k)->Get(i))->Val;
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    // Every list needs two entries, or its values would no longer line up with the other columns.
    EXPECT_EQ(list(k.c_str())->Size(), 2);
  }
  EXPECT_EQ(at("profile", 0), 5);
  EXPECT_EQ(at("profile", 1), 3);
  EXPECT_EQ(list("tx_name")->GetString(1), "/three");
  EXPECT_EQ(at("tx_hash", 1), trace::GetContext(3)->ServiceHash);
  EXPECT_EQ(at("ip", 1), trace::GetContext(3)->RemoteIp);
  // Only a lower bound is possible, because the clock moves on between Start and the call.
  EXPECT_GE(at("elapsed", 0), 2000);
  // Equal because the clock is read once for the whole list rather than per row.
  EXPECT_EQ(at("time", 0), at("time", 1));
  // Computed columns: CPU is 10 - 50 = -40, shown as 0, and malloc is 350 - 100 = 250. Both userid
  // and wclientId come from WClientId, hence 12 twice.
  const std::vector<std::pair<const char*, int64_t>> row3 = {
      {"userid", 12},   {"wclientId", 12}, {"cputime", 0},    {"malloc", 250},
      {"sqlCount", 4},  {"sqlTime", 40},   {"httpcCount", 2}, {"httpcTime", 20},
      {"threadId", 77}, {"act_dbc", 6},    {"act_sql", 7},    {"act_httpc", 8}};
  for (const auto& [k, v] : row3) {
    SCOPED_TRACE(k);
    EXPECT_EQ(at(k, 1), v);
  }
}

TEST_F(ActiveTest, TheDetailDescribesOneRunningTransaction) {
  // The host given here is what makes the httpHost key appear in the expected list.
  Start(5, "shop:8080", "/cart", "PUT", "10.0.0.1", SystemNow() - 300);
  auto c = trace::GetContext(5);
  c->EndCpu = -3;  // the detail does not clamp
  c->FetchCount = 9;
  c->HttpcUrl = "http://pay/x";
  c->ActiveHttpcHash = 11;
  c->Mtid = 1234;
  c->Mdepth = 2;
  c->McallerTxid = 99;
  c->McallerPcode = 8;

  const auto m = GetCurrentStackDetail(5, "a\n\nb");
  std::vector<std::string> got;
  for (auto e = m->Keys(); e.HasMoreElements();) got.push_back(e.NextString());
  // Optional keys appear only when their source is set: act_httpc and the mtid group are present,
  // while httpContentType, act_dbc and act_sql are missing because this test leaves their fields
  // alone.
  const std::vector<std::string> want = {
      "time",       "tx_hash",       "tx_name",    "profile",   "ip",       "userid",
      "wclientId",  "elapsed",       "cputime",    "malloc",    "sqlCount", "sqlTime",
      "fetchCount", "fetchTime",     "httpcCount", "httpcTime", "threadId", "threadStat",
      "httpHost",   "httpURL",       "act_httpc",  "method",    "mtid",     "mdepth",
      "mcaller",    "mcaller_pcode", "callstack"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(m->GetLong("cputime"), -3);
  EXPECT_EQ(m->GetLong("fetchCount"), 9);
  EXPECT_GE(m->GetLong("elapsed"), 300);
  EXPECT_EQ(m->GetString("method"), "PUT");
  EXPECT_EQ(m->GetString("httpURL"), "http://pay/x");
  EXPECT_EQ(m->GetLong("mcaller"), 99);
  auto stack = std::dynamic_pointer_cast<value::ListValue>(m->Get("callstack"));
  ASSERT_NE(stack, nullptr);
  // The detail keeps the blank middle line, unlike the stack pack, which leaves blank lines out of
  // its hashes.
  ASSERT_EQ(stack->Size(), 3);
  EXPECT_EQ(stack->GetString(1), "");

  // A single line still gives a filled map, only without callstack; an id with no running context
  // gives an empty map even though its text has two lines.
  struct Case {
    const char* name;
    int64_t txid;
    std::string stack;
    bool empty;
    bool callstack;
  } cases[] = {
      {"one line: no callstack", 5, "only", false, false},
      {"ended", 6, "a\nb", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto d = GetCurrentStackDetail(k.txid, k.stack);
    EXPECT_EQ(d->IsEmpty(), k.empty);
    EXPECT_EQ(d->ContainsKey("callstack"), k.callstack);
  }
  // A context whose profile sequence is not the id asked for.
  c->ProfileSeq = 500;
  EXPECT_TRUE(GetCurrentStackDetail(5, "a\nb")->IsEmpty());
}

}  // namespace
}  // namespace korvex::agent::active
