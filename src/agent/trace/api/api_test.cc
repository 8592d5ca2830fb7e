/*
 * Checks the tracing interface against the datagram dispatcher and on its own, with a sink that
 * records what is sent. The main test feeds one transaction through both roads and compares the
 * profile packs byte for byte. The other tests cover naming, an ignored method, status errors,
 * step errors and a missing CPU figure. Where a test needs a transaction in the running table,
 * Open fills in a context, registers it and starts it.
 */
#include "agent/trace/api/api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/stat/stat.h"
#include "agent/trace/ProfileSender.h"
#include "agent/trace/trace_dispatch_testing.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/UdpTxHttpcPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/IntValue.h"
#include "baselib/util/exception/CustomException.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/urlutil/URL.h"
#include "test/support/TestClock.h"

namespace korvex::agent::trace::api {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace udp = korvex::baselib::lang::pack::udp;
namespace urlutil = korvex::baselib::util::urlutil;
using korvex::baselib::util::hash::HashStr;
using Route = korvex::test::support::RecordingSink::Route;

constexpr int64_t T = 1700002000000;
// Holds a literal, 42, so there is a parameter to store once profile_sql_param_enabled is on.
const char kSql[] = "select * from t where id = 42";

class ApiTest : public tracetest::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    (void)korvex::test::support::TestClock(T);
    Conf("profile_zip_enabled=false");
  }

  // A context as a caller fills it before StartTx, in the running table.
  static Ctx Open(int64_t txid, const std::string& url, const std::string& method = "GET") {
    Ctx ctx = NewTraceContext();
    ctx->Txid = txid;
    ctx->ServiceURL = std::make_unique<urlutil::URL>(urlutil::NewURL(url));
    ctx->HttpMethod = method;
    // Step times in the tests count from here: 1010 becomes an offset of 10.
    ctx->StartTime = 1000;
    ctx->StartCpu = 10;
    ctx->StartMalloc = 100;
    ctx->RemoteIp = 0x0A000001;
    ctx->WClientId = ctx->RemoteIp;
    (void)PutContext(txid, ctx);
    // Comes after the fields are set, because StartTx reads the URL, method, Txid and client id.
    StartTx(ctx);
    return ctx;
  }

  // The profile pack the worker sends for the next ended transaction, as bytes.
  std::vector<uint8_t> Profile() {
    (void)sink_.Take();
    // The sink was emptied just before, so the one send expected below is this profile.
    EXPECT_TRUE(ProcessProfileQueue(0, sink_));
    auto sent = sink_.Take();
    EXPECT_EQ(sent.size(), 1u);
    // EXPECT_EQ does not stop the function, so an empty result has to return before sent[0] is
    // read.
    if (sent.empty()) return {};
    EXPECT_EQ(sent[0].route, Route::kProfile);
    return pack::ToBytesPack(*sent[0].pack);
  }
};

// Each case runs the same transaction twice under the same Txid, first as packs and then through
// the interface, so the first has to be ended before the second opens.
TEST_F(ApiTest, SameInputsGiveTheSameProfileAsTheDispatcher) {
  struct Case {
    const char* conf;
    int type;
  } cases[] = {{"profile_zip_enabled=false", 3},
               {"profile_zip_enabled=false\nprofile_http_host_enabled=true\n"
                "profile_sql_param_enabled=true",
                3},
               // PHP reads its keys under the "korvex." prefix.
               {"korvex.profile_zip_enabled=false", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    Conf(c.conf, c.type);
    // Through the dispatcher.
    Start(1, "h:8080", "/p/1?x=1", "GET", "10.0.0.1", 1000);
    {
      udp::UdpTxSqlPack sql;
      sql.Txid = 1;
      sql.Time = 1010;
      sql.Elapsed = 5;
      sql.Dbc = "db://x";
      sql.Sql = kSql;
      sql.Process();
      TxPut(sql);
      udp::UdpTxHttpcPack httpc;
      httpc.Txid = 1;
      httpc.Time = 1020;
      httpc.Elapsed = 7;
      httpc.Url = "http://svc:81/api/v1";
      httpc.Process();
      TxPut(httpc);
    }
    // Sets by hand the start figures that Open gives the other road, so that both subtract the
    // same values at the end.
    GetContext(1)->StartCpu = 10;
    GetContext(1)->StartMalloc = 100;
    End(1, 1100, 30, 300);
    const std::vector<uint8_t> viaPacks = Profile();
    // Drops the transaction statistics of the first road before the second one starts.
    korvex::agent::stat::GetInstanceStatTranx().Clear();

    // Through the tracing interface.
    Ctx ctx = Open(1, "h:8080/p/1?x=1");
    // GetProfileSqlStep does not store its step, so the test adds it; ProfileHttpc on the next
    // line stores its own. Times and elapsed values repeat those of the packs above.
    ctx->Profile->Add(GetProfileSqlStep(ctx, 1010, "db://x", kSql, "", 5, 0, 0, nullptr));
    ProfileHttpc(ctx, 1020, "http://svc:81/api/v1", 7, 200, "OK", 0, 0, 0, nullptr);
    ctx->Elapsed = 100;
    ctx->EndCpu = 30;
    ctx->EndMalloc = 300;
    ctx->EndTime = korvex::baselib::util::dateutil::Now();
    // Moved only after the steps are built: their offsets, 10 and 20, were taken against the start
    // of 1000.
    ctx->StartTime = ctx->EndTime - ctx->Elapsed;
    ctx->SetExtraFieldString("x-trace-id", "");
    if (c.type == 4) {
      // What the PHP end pack adds.
      ctx->SetExtraField("peak-memory", korvex::baselib::lang::value::NewDecimalValue(0));
      for (const char* k :
           {"elapsed-utime", "elapsed-stime", "external-func-count", "prof-external-func-count",
            "internal-func-count", "prof-internal-func-count"}) {
        ctx->SetExtraField(k, korvex::baselib::lang::value::NewIntValue(0));
      }
    }
    EndTx(ctx);
    // Drops the test's own reference; the queue still has to hold the context for Profile to read.
    ctx.reset();
    EXPECT_FALSE(ContainsTxid(1));
    const std::vector<uint8_t> viaApi = Profile();
    // Without this, two empty results would compare as equal.
    ASSERT_FALSE(viaApi.empty());
    EXPECT_EQ(viaApi, viaPacks);
    Reset();
  }
}

TEST_F(ApiTest, StartTxNaming) {
  // Port 8080 stays in the name, while port 80 is left out of it.
  struct Case {
    const char* conf;
    const char* url;  // none: no URL
    const char* name;
  } cases[] = {
      {"", nullptr, "Unknown"},
      {"profile_http_host_enabled=true", "h:8080/a", "/h:8080/a"},
      {"profile_http_host_enabled=true", "h:80/a", "/h/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "none");
    Conf(c.conf);
    Ctx ctx = NewTraceContext();
    if (c.url) ctx->ServiceURL = std::make_unique<urlutil::URL>(urlutil::NewURL(c.url));
    StartTx(ctx);
    EXPECT_EQ(ctx->ServiceName, c.name);
    EXPECT_EQ(ctx->ServiceHash, HashStr(c.name));
  }
}

TEST_F(ApiTest, IgnoredMethodEndsWithoutProfile) {
  // No setting in this test names the method, and it is given in lower case, yet it has to be
  // recognised as ignored.
  Ctx ctx = Open(2, "h/a", "options");
  EXPECT_TRUE(ctx->IsStaticContents);
  EndTx(ctx);
  EXPECT_FALSE(ContainsTxid(2));
  // Nothing reached the profile queue, because EndTx returns early for a static transaction.
  EXPECT_EQ(Ended(), nullptr);
}

TEST_F(ApiTest, CheckTxStatus) {
  struct Case {
    const char* conf;
    int32_t status;
    bool error;
  } cases[] = {
      {"", 404, true}, {"", 503, true}, {"", 302, false}, {"status_ignore=404", 404, false}};
  // The last case repeats 404 with that status on the ignore list, so only the setting explains
  // the different result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Conf(c.conf);
    Ctx ctx = NewTraceContext();
    ctx->Status = c.status;
    CheckTxStatus(ctx);
    EXPECT_EQ(ctx->Error != 0, c.error);
    if (c.error) {
      // Level 20 is what an error gets here, against 10 for the class listed under biz_exceptions
      // in StepErrors.
      EXPECT_EQ(ctx->ErrorLevel, 20);
      EXPECT_EQ(ctx->Thr->ErrorClassName, "status error");
      EXPECT_EQ(ctx->Thr->ErrorMessage, "Status " + std::to_string(c.status));
    }
  }
}

TEST_F(ApiTest, StepErrors) {
  Conf("biz_exceptions=Biz");
  Ctx ctx = Open(3, "h/a");
  const korvex::baselib::util::exception::CustomException biz("Biz", "late", "", "");
  const HttpcStep h = GetProfileHttpcStep(ctx, 1005, "http://s/x", 3, 500, "", 0, 0, 0, &biz);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ctx->ErrorLevel, 10);
  EXPECT_NE(h->Error, 0);
  // The HTTP step takes its Error from the context, so the two must agree.
  EXPECT_EQ(h->Error, ctx->Error);
  EXPECT_FALSE(ctx->Profile->HasStep());  // the returned form adds nothing

  const std::runtime_error down(std::string(300, 'm'));
  const DBCStep d = GetProfileDBCStep(ctx, 1006, "db://x", 2, 0, 0, &down);
  ASSERT_NE(d, nullptr);
  // The connection step hashes its own message, cut from 300 to 200 bytes, even though the context
  // already holds the earlier error.
  EXPECT_EQ(d->Error, HashStr(std::string(200, 'm')));

  const SqlStep s = StartSql(ctx, 1007, "db://x", kSql, "p");
  ASSERT_NE(s, nullptr);
  // The parameter setting is not switched on, so neither the literal 42 nor the "p" passed in may
  // be stored.
  EXPECT_TRUE(s->P1.empty());
  EXPECT_TRUE(s->P2.empty());
  EXPECT_EQ(s->Pcrc, 0);
  // 1007 less the start of 1000.
  EXPECT_EQ(s->StartTime, 7);
}

TEST_F(ApiTest, EndTxWithoutCpuFigures) {
  Ctx ctx = Open(4, "h/a");
  // Open set StartCpu to 10, so a plain subtraction would give -11; the -1 has to reach the
  // profile unchanged.
  ctx->EndCpu = -1;
  ctx->Elapsed = 900;
  EndTx(ctx);
  auto ended = Ended();
  ASSERT_NE(ended, nullptr);
  const auto p = MakeProfilePack(*ended);
  EXPECT_EQ(p->Transaction.CpuTime, -1);
}

}  // namespace
}  // namespace korvex::agent::trace::api
