// The step builders, fed through the dispatcher as the receiver feeds it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/trace/ProfileSender.h"
#include "agent/trace/trace.h"
#include "agent/trace/trace_dispatch_testing.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/UdpTxDbcPack.h"
#include "baselib/lang/pack/udp/UdpTxMethodPack.h"
#include "baselib/lang/pack/udp/UdpTxSecureMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlParamPack.h"
#include "baselib/lang/pack/udp/UdpTxWebSocketPack.h"
#include "baselib/lang/step/DBCStep.h"
#include "baselib/lang/step/SecureMsgStep.h"
#include "baselib/lang/step/SocketStep.h"
#include "baselib/lang/step/SqlStepX.h"
#include "baselib/lang/step/step.h"
#include "baselib/lang/step/step_testing.h"
#include "baselib/util/hash/hash.h"

namespace korvex::agent::trace {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace step = korvex::baselib::lang::step;
namespace udp = korvex::baselib::lang::pack::udp;
using korvex::baselib::util::hash::HashStr;
using SentText = korvex::test::support::RecordingSink::Text;

// Feeds UDP packs for transaction 1 through the dispatcher and checks the steps they leave behind,
// the texts handed to the sink and the figures kept in the context. A round sets the
// configuration, starts the transaction, puts its packs, then reads the result. OnlyStep looks at
// the still open transaction, while SentSteps ends it and decodes the profile pack that was sent.
// Both look up the id the packs carry, and Reset has to come after the reading, since the next
// round uses the same id again.
class StepBuildersTest : public tracetest::DispatchFixture {
 protected:
  static void Sql(int64_t time, const std::string& sql = "select 1") {
    udp::UdpTxSqlPack p;
    p.Txid = 1;
    p.Time = time;
    p.Dbc = "db://x";
    p.Sql = sql;
    p.Process();
    TxPut(p);
  }
  static void Method(int64_t time, const std::string& stack) {
    udp::UdpTxMethodPack p;
    p.Txid = 1;
    p.Time = time;
    p.Method = "render";
    p.Stack = stack;
    TxPut(p);
  }
  // The steps of transaction 1 as its profile pack carries them to the collector, after its end
  // and one worker step.
  std::vector<std::unique_ptr<step::Step>> SentSteps() {
    // The end time lies after the last pack's. What the sink holds by then is thrown away, so the
    // count below covers only what the worker step sends.
    End(1, 1100);
    (void)sink_.Take();
    EXPECT_TRUE(ProcessProfileQueue(0, sink_));
    const auto sent = sink_.Take();
    // Checked before sent[0] is read. ASSERT_EQ needs a function returning void, so a wrong count
    // is reported by hand and yields an empty list.
    if (sent.size() != 1) {
      ADD_FAILURE() << sent.size() << " packs sent";
      return {};
    }
    return step::steptest::ReadSteps(static_cast<const pack::ProfilePack&>(*sent[0].pack).Steps);
  }
  // The one step of transaction 1; a blank one, after a failure, when there is not exactly one
  // of that kind.
  template <class S>
  static std::shared_ptr<const S> OnlyStep() {
    const StepList steps = GetContext(1)->Profile->GetSteps();
    // The size test goes first, so an empty list is never indexed. A default-made S supplies the
    // type code, and that match is what justifies the static cast below.
    if (steps.size() != 1 || steps[0]->GetStepType() != S().GetStepType()) {
      ADD_FAILURE() << steps.size() << " steps";
      // Not null: callers dereference the result at once, so after a failure they go on to failing
      // comparisons instead of a crash.
      return std::make_shared<S>();
    }
    // Shares ownership, so the step outlives the local list.
    return std::static_pointer_cast<const S>(steps[0]);
  }
};

// Turns hidden parameter bytes back into text by passing them through toParamBytes; nothing is
// read back from its second argument.
std::string Plain(const std::vector<uint8_t>& hidden) {
  uint8_t ignored = 0;
  const auto back = toParamBytes(std::string(hidden.begin(), hidden.end()), ignored);
  return std::string(back.begin(), back.end());
}

// Folds all bytes into one by exclusive or: "ab" gives 0x61 ^ 0x62 = 0x03, empty text 0. Order
// does not matter, so the value for two texts together is the exclusive or of their values.
uint8_t Xor(const std::string& s) {
  uint8_t x = 0;
  for (char c : s) x ^= static_cast<uint8_t>(c);
  return x;
}

// A method step that carries a stack is numbered by the collector like any step the probe left
// unnumbered, whichever collector keeps the profile and whichever order the profile is sorted in.
TEST_F(StepBuildersTest, AMethodStackLeavesTheNumberingToTheCollector) {
  for (const int type : {3, 4}) {
    for (const char* collector :
         {"", "circular_profile_enabled", "large_profile_enabled", "split_profile_enabled"}) {
      SCOPED_TRACE(std::to_string(type) + " " + collector);
      // A PHP agent reads its keys with the product's prefix.
      const std::string prefix = type == 4 ? "korvex." : "";
      // SentSteps decodes the pack's Steps bytes directly, so the profile must go out unzipped.
      std::string conf = prefix + "profile_zip_enabled=false\n";
      if (*collector != '\0') conf += prefix + collector + "=true\n";
      Conf(conf.c_str(), type);
      Start(1, "h", "/a", "GET", "10.0.0.1", 1000);
      Sql(1010);
      Sql(1020);
      Sql(1030);
      // Placed between SQL steps, so a break in the numbering would show both at this step and in
      // those after it.
      Method(1040, "a.py:1\nb.py:2\n");
      Sql(1050);
      Sql(1060);
      const auto steps = SentSteps();
      // Without this an empty list from a failed SentSteps would skip the loop and pass.
      ASSERT_EQ(steps.size(), 6u);
      for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(i);
        // Start times count from the transaction's start: the method pack at i = 3 has 1040 - 1000
        // = 40.
        EXPECT_EQ(steps[i]->GetStartTime(), 10 * static_cast<int32_t>(i + 1));
        EXPECT_EQ(steps[i]->GetStepType(), i == 3 ? step::STEP_METHOD_X : step::STEP_SQL_X);
        EXPECT_EQ(steps[i]->GetIndex(), static_cast<int32_t>(i));
        // The SQL steps after the method step must not become its children.
        EXPECT_EQ(steps[i]->GetParent(), -1);
      }
      Reset();
    }
  }
}

// The step builders of the connection, secure-message, SQL-parameter and web-socket packs: the
// step they add and the texts they hand the text dictionary.
TEST_F(StepBuildersTest, ConnectionSecureMessageSqlParameterAndWebSocketSteps) {
  const std::string e = "\xC3\xA9";  // two bytes
  const std::string card = "update users set card='4111111111111111' where id=7";
  // The hash a plain SQL pack of the statement names: its form with the literals cut out.
  Start(1, "h", "/a");
  Sql(1010, card);
  // Taken from a real SQL step, so the cases below compare two builders with each other. It must
  // be read before Reset.
  const int32_t plainHash = OnlyStep<step::SqlStepX>()->Hash;
  Reset();
  const auto sqlParam = [&](const std::string& param) {
    udp::UdpTxSqlParamPack p;
    p.Txid = 1;
    p.Time = 1010;
    p.Dbc = "db://x";
    p.Sql = card;
    p.Param = param;
    p.Process();
    TxPut(p);
  };
  const auto secure = [](const std::string& title, const std::string& desc) {
    udp::UdpTxSecureMessagePack p;
    p.Txid = 1;
    p.Time = 1010;
    p.Hash = title;
    p.Desc = desc;
    TxPut(p);
  };
  // OnlyStep would report a failure on an empty profile, so the list is read directly.
  const auto noSecureStep = [] { EXPECT_TRUE(GetContext(1)->Profile->GetSteps().empty()); };

  // The functions capture this test's locals by reference, so they may run only inside it.
  struct Case {
    const char* what;
    const char* conf;
    const char* uri;
    std::function<void()> send;
    std::function<void(const std::vector<SentText>&)> check;
  } cases[] = {
      {"connection error cut at 200 bytes on a whole character", "", "/a",
       [&] {
         udp::UdpTxDbcPack p;
         p.Txid = 1;
         p.Time = 1010;
         p.Elapsed = 4;
         p.Dbc = "db://x";
         p.ErrorType = "Refused";
         // Once the two leading blanks are trimmed, 199 bytes precede the two-byte character. A
         // cut at 200 would split it, so the text has to end at 199.
         p.ErrorMessage = "  " + std::string(199, 'm') + e + "tail";
         p.Process();
         TxPut(p);
       },
       [&](const std::vector<SentText>& texts) {
         const auto st = OnlyStep<step::DBCStep>();
         const std::string cut(199, 'm');
         EXPECT_EQ(st->Hash, HashStr("db://x"));
         EXPECT_EQ(st->Elapsed, 4);
         EXPECT_EQ(st->Error, HashStr(cut));
         EXPECT_EQ(st->StartTime, 10);
         std::set<uint8_t> urlKinds;
         bool errorText = false;
         for (const SentText& t : texts) {
           if (t.text == "db://x") urlKinds.insert(t.kind);
           if (t.kind == pack::TEXT_ERROR) {
             EXPECT_EQ(t.text, cut);
             EXPECT_EQ(t.hash, st->Error);
             errorText = true;
           }
         }
         // The checks in the loop run only if an error text turns up; this makes its absence fail.
         EXPECT_TRUE(errorText);
         EXPECT_EQ(urlKinds, (std::set<uint8_t>{pack::TEXT_DB_URL, pack::TEXT_METHOD}));
         EXPECT_NE(GetContext(1)->Error, 0);
         EXPECT_EQ(GetContext(1)->DbcTime, 4);
       }},
      {"GET parameters merged with the query and hidden", "profile_http_parameter_enabled=true",
       "/a?x=1&y=2&y=3&z=4", [&] { secure("GET Parameter", "x=9\n"); },
       [&](const std::vector<SentText>& texts) {
         const auto st = OnlyStep<step::SecureMsgStep>();
         EXPECT_EQ(st->Hash, HashStr("GET Parameter"));
         const std::string plain = Plain(st->Value);
         EXPECT_NE(std::string(st->Value.begin(), st->Value.end()), plain);
         // The probe's own text first, then the query's other names in no fixed order.
         ASSERT_TRUE(plain.starts_with("x=9\n"));
         std::multiset<std::string> lines;
         for (size_t at = 4; at < plain.size();) {
           // A last line without a newline gives npos: substr then stops at the end of the text,
           // and at is set to its size to end the loop.
           const size_t nl = plain.find('\n', at);
           lines.insert(plain.substr(at, nl - at));
           at = nl == std::string::npos ? plain.size() : nl + 1;
         }
         // The query's x is left out because the probe sent its own, and the repeated y becomes a
         // single ARRAY line. A multiset would also show a line written twice.
         EXPECT_EQ(lines, (std::multiset<std::string>{"y=ARRAY", "z=4"}));
         // The check byte covers the merged plain text, not the hidden bytes.
         EXPECT_EQ(st->Crc, Xor(plain));
         // Only the title goes to the dictionary, never the parameter values.
         ASSERT_EQ(texts.size(), 1u);
         EXPECT_EQ(texts[0].kind, pack::TEXT_MESSAGE);
         EXPECT_EQ(texts[0].text, "GET Parameter");
       }},
      {"another title keeps its text", "profile_http_parameter_enabled=true", "/a?x=1",
       [&] { secure("POST Parameter", "k=v\n"); },
       [&](const std::vector<SentText>&) {
         EXPECT_EQ(Plain(OnlyStep<step::SecureMsgStep>()->Value), "k=v\n");
       }},
      {"parameters off", "", "/a?x=1", [&] { secure("GET Parameter", "x=9\n"); },
       [&](const std::vector<SentText>&) { noSecureStep(); }},
      {"service outside the prefix",
       "profile_http_parameter_enabled=true\nprofile_http_parameter_url_prefix=/admin", "/a",
       [&] { secure("GET Parameter", "x=9\n"); },
       [&](const std::vector<SentText>&) { noSecureStep(); }},
      {"statement parameters off: no literal leaves the agent", "", "/a", [&] { sqlParam("7"); },
       [&](const std::vector<SentText>& texts) {
         const auto st = OnlyStep<step::SqlStepX>();
         EXPECT_EQ(st->Hash, plainHash);
         EXPECT_TRUE(st->P1.empty());
         EXPECT_TRUE(st->P2.empty());
         EXPECT_EQ(st->Pcrc, 0);
         for (const SentText& t : texts)
           EXPECT_EQ(t.text.find("4111"), std::string::npos) << t.text;
       }},
      {"statement parameters on: literals and parameters share one check byte",
       "profile_sql_param_enabled=true", "/a", [&] { sqlParam("7, 'x'"); },
       [&](const std::vector<SentText>& texts) {
         const auto st = OnlyStep<step::SqlStepX>();
         EXPECT_EQ(st->Hash, plainHash);
         const std::string literals = Plain(st->P1);
         EXPECT_NE(literals.find("4111111111111111"), std::string::npos) << literals;
         EXPECT_EQ(Plain(st->P2), "7, 'x'");
         // One byte runs over the statement's literals and then the parameters.
         EXPECT_EQ(st->Pcrc, Xor(literals) ^ Xor("7, 'x'"));
         EXPECT_EQ(st->Xtype, step::SQL_XTYPE_METHOD_UPDATE);
         EXPECT_EQ(GetContext(1)->SqlCount, 1);
         // Even with parameters on, the literal travels only hidden in P1, not in a dictionary
         // text.
         for (const SentText& t : texts)
           EXPECT_EQ(t.text.find("4111"), std::string::npos) << t.text;
       }},
      {"web socket from its own fields", "", "/a",
       [&] {
         udp::UdpTxWebSocketPack p;
         p.Txid = 1;
         p.Time = 1010;
         // The pack's own Elapsed hides the base class's. The two get different values, so a
         // builder reading the wrong one would give 99 instead of 5.
         p.udp::AbstractPack::Elapsed = 99;
         p.IpAddr = "10.1.2.3";
         p.Port = 443;
         p.Elapsed = 5;
         p.Error = 9;
         TxPut(p);
       },
       [&](const std::vector<SentText>&) {
         const auto st = OnlyStep<step::SocketStep>();
         EXPECT_EQ(st->IpAddr, (std::vector<uint8_t>{10, 1, 2, 3}));
         EXPECT_EQ(st->Port, 443);
         EXPECT_EQ(st->Elapsed, 5);
         EXPECT_EQ(st->Error, 9);
         EXPECT_EQ(st->StartTime, 10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conf(c.conf);
    // Texts sent by the start itself are dropped next, so check sees only those caused by send.
    Start(1, "h", c.uri);
    (void)sink_.TakeTexts();
    c.send();
    // Runs before Reset, because the checks read the open transaction's context.
    c.check(sink_.TakeTexts());
    Reset();
  }
}

}  // namespace
}  // namespace korvex::agent::trace
