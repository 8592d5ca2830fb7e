// The step builders, fed through the dispatcher as the receiver feeds it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/trace/ProfileSender.h"
#include "agent/trace/trace.h"
#include "agent/trace/trace_dispatch_testing.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/UdpTxMethodPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/step/step.h"
#include "baselib/lang/step/step_testing.h"

namespace korvex::agent::trace {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace step = korvex::baselib::lang::step;
namespace udp = korvex::baselib::lang::pack::udp;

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
    End(1, 1100);
    (void)sink_.Take();
    EXPECT_TRUE(ProcessProfileQueue(0, sink_));
    const auto sent = sink_.Take();
    if (sent.size() != 1) {
      ADD_FAILURE() << sent.size() << " packs sent";
      return {};
    }
    return step::steptest::ReadSteps(static_cast<const pack::ProfilePack&>(*sent[0].pack).Steps);
  }
};

// A method step that carries a stack is numbered by the collector like any step the probe left
// unnumbered, whichever collector keeps the profile and whichever order the profile is sorted in.
TEST_F(StepBuildersTest, AMethodStackLeavesTheNumberingToTheCollector) {
  for (const int type : {3, 4}) {
    for (const char* collector :
         {"", "circular_profile_enabled", "large_profile_enabled", "split_profile_enabled"}) {
      SCOPED_TRACE(std::to_string(type) + " " + collector);
      // A PHP agent reads its keys with the product's prefix.
      const std::string prefix = type == 4 ? "korvex." : "";
      std::string conf = prefix + "profile_zip_enabled=false\n";
      if (*collector != '\0') conf += prefix + collector + "=true\n";
      Conf(conf.c_str(), type);
      Start(1, "h", "/a", "GET", "10.0.0.1", 1000);
      Sql(1010);
      Sql(1020);
      Sql(1030);
      Method(1040, "a.py:1\nb.py:2\n");
      Sql(1050);
      Sql(1060);
      const auto steps = SentSteps();
      ASSERT_EQ(steps.size(), 6u);
      for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i]->GetStartTime(), 10 * static_cast<int32_t>(i + 1));
        EXPECT_EQ(steps[i]->GetStepType(), i == 3 ? step::STEP_METHOD_X : step::STEP_SQL_X);
        EXPECT_EQ(steps[i]->GetIndex(), static_cast<int32_t>(i));
        EXPECT_EQ(steps[i]->GetParent(), -1);
      }
      Reset();
    }
  }
}

}  // namespace
}  // namespace korvex::agent::trace
