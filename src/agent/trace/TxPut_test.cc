/*
 * Sends packs through TxPut and checks the three places their effects show: the running context,
 * the context queued at the end, and the texts caught by the sink. A typical case sets options
 * with Conf, opens a transaction with Start, adds steps, closes it with End and takes the result
 * with Ended. The transaction table, profile queue and dispatch lock outlive a single pack, so
 * loops that reuse an id call Reset between rows. Helpers that work on text, such as stackToArray
 * and toParamBytes, are called directly, and the last cases examine who holds the dispatch lock
 * and when.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/counter/meter/MeterStatus.h"
#include "agent/stat/StatGeneral.h"
#include "agent/stat/stat.h"
#include "agent/trace/ProfileSender.h"
#include "agent/trace/trace.h"
#include "agent/trace/trace_dispatch_testing.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/UdpTxErrorPack.h"
#include "baselib/lang/pack/udp/UdpTxMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxMethodPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/udp_testing.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/lang/step/SqlStepX.h"
#include "baselib/lang/step/step.h"
#include "baselib/lang/value/value.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::agent::trace {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace step = korvex::baselib::lang::step;
namespace udp = korvex::baselib::lang::pack::udp;
using korvex::baselib::util::hash::HashStr;
using tracetest::DispatchFixture;

// The helpers stamp fixed times that fit the fixture's default start of 1000: a statement at 1010
// is expected 10 ms into the transaction. Changing one of these times changes the offsets that the
// cases below expect.
class TxPutTest : public DispatchFixture {
 protected:
  // An index and parent of -1 stand for a probe that numbers nothing; other values are passed on
  // as the probe's own numbering.
  static void Sql(int64_t txid, int32_t index = -1, int32_t parent = -1, int64_t time = 1010) {
    udp::UdpTxSqlPack p;
    p.Txid = txid;
    p.Time = time;
    p.Elapsed = 3;
    p.Index = index;
    p.Parent = parent;
    p.Dbc = "db://x";
    p.Sql = "select 1";
    p.Process();
    TxPut(p);
  }
  // The message is fixed because ErrorFlowsByApplicationType looks for "boom" in the description
  // of the recorded step.
  static void Error(int64_t txid, const std::string& cls) {
    udp::UdpTxErrorPack p;
    p.Txid = txid;
    p.Time = 1005;
    p.ErrorType = cls;
    p.ErrorMessage = "boom";
    TxPut(p);
  }
  // The title travels as text in Hash, and the value as the text "12", which the header case
  // expects back as the number 12.
  static void Message(int64_t txid, const std::string& title, const std::string& desc) {
    udp::UdpTxMessagePack p;
    p.Txid = txid;
    p.Time = 1001;
    p.Hash = title;
    p.Value = "12";
    p.Desc = desc;
    TxPut(p);
  }
  // The steps of the running transaction, in their profile order.
  static StepList Steps(int64_t txid) { return GetContext(txid)->Profile->GetSteps(); }
};

TEST_F(TxPutTest, NamesTheService) {
  // With the host enabled, the name is a slash, the host and the path; port 8080 stays while 80
  // and 443 are dropped. In the row with keys "y, z", x disappears, the two values of y fold into
  // ARRAY and z keeps its 4. That row also lists /A for a request to /a, so the URL list must
  // match without regard to case.
  struct Case {
    const char* conf;
    const char* host;
    const char* uri;
    const char* name;
  } cases[] = {
      {"", "h:8080", "/a?x=1", "/a"},
      {"profile_http_host_enabled=true", "h:8080", "/a", "/h:8080/a"},
      {"profile_http_host_enabled=true", "h:80", "/a", "/h/a"},
      {"profile_http_host_enabled=true", "h:443", "/a", "/h/a"},
      {"profile_http_host_enabled=true", "h", "/a", "/h/a"},
      {"query_string_enabled=true", "h", "/a?x=1&y=2", "/a?x=1&y=2"},
      {"query_string_enabled=true\nquery_string_urls=/A\nquery_string_keys=y, z", "h",
       "/a?x=1&y=2&y=3&z=4", "/a?y=ARRAY&z=4"},
      {"query_string_enabled=true\nquery_string_urls=/b", "h", "/a?x=1", "/a"},
      {"query_string_enabled=true\nquery_string_urls=/a", "h", "/a?x=1", "/a?x=1"},
      // Blanks around a list entry are not part of it: /users/me stays as listed.
      {"trace_normalize_urls=/users/{id}, /users/me", "h", "/users/me", "/users/me"},
      {"trace_normalize_urls=/users/{id}, /users/me", "h", "/users/7", "/users/{id}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conf) + " " + c.host + c.uri);
    Conf(c.conf);
    // The configuration has to be in place before the start, because the name is checked straight
    // afterwards, with no step or end in between.
    Start(1, c.host, c.uri);
    auto ctx = GetContext(1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->ServiceName, c.name);
    EXPECT_EQ(ctx->ServiceHash, HashStr(c.name));
    // The final name reaches the text dictionary.
    const auto texts = sink_.TakeTexts();
    // Other texts may arrive along with the name, so the loop looks for one matching entry instead
    // of expecting an exact list.
    ASSERT_FALSE(texts.empty());
    bool sent = false;
    for (const auto& t : texts) sent |= t.kind == pack::TEXT_SERVICE && t.text == c.name;
    EXPECT_TRUE(sent);
    Reset();
  }
}

// The rows "options " and " Patch" show that neither surrounding blanks nor letter case may let an
// ignored method through.
TEST_F(TxPutTest, IgnoredMethodsOpenNoTransaction) {
  struct Case {
    const char* method;
    bool traced;
  } cases[] = {{"GET", true},   {"options ", false}, {" Patch", false},
               {"HEAD", false}, {"TRACE", false},    {"POST", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Start(1, "h", "/a", c.method);
    EXPECT_EQ(ContainsTxid(1), c.traced);
    // The end is sent for ignored methods too: with no transaction open it must queue nothing.
    End(1);
    EXPECT_EQ(Ended() != nullptr, c.traced);
    Reset();
  }
}

TEST_F(TxPutTest, ClientAddressIsTheFirstIPv4) {
  struct Case {
    const char* ip;
    int32_t remote;
  } cases[] = {
      {"10.1.2.3", 0x0A010203}, {"10.1.2.3,192.168.0.1", 0x0A010203}, {"fe80::1", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Start(1, "h", "/a", "GET", c.ip);
    EXPECT_EQ(GetContext(1)->RemoteIp, c.remote);
    // Without a user id the user is the address.
    EXPECT_EQ(GetContext(1)->WClientId, c.remote);
    Reset();
  }
}

TEST_F(TxPutTest, EndMeasuresAndQueues) {
  // The method goes in as "get" and is expected as "GET". The elapsed time is the difference of
  // the two stamps, 1250 - 1000 = 250.
  Start(5, "h", "/a", "get", "10.0.0.1", 1000);
  End(5, 1250, -1, 7);
  EXPECT_FALSE(ContainsTxid(5));
  auto ctx = Ended();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->Elapsed, 250);
  EXPECT_EQ(ctx->EndTime - ctx->StartTime, 250);
  EXPECT_EQ(ctx->HttpMethod, "GET");
  ASSERT_NE(ctx->Fields, nullptr);  // x-trace-id is always there
  // This also shows that the queue is empty, so the null expected after End(6) can't be hiding a
  // leftover context.
  EXPECT_EQ(Ended(), nullptr);

  // An end without a start does nothing.
  End(6);
  EXPECT_EQ(Ended(), nullptr);
}

// Times are a peer's: a step or an end whatever distance from the start takes the difference's
// low 32 bits, as two's complement gives them, and nothing overflows on the way.
TEST_F(TxPutTest, TimesFarApartWrapInsteadOfOverflowing) {
  struct Case {
    int64_t start, step, end;
  } cases[] = {
      {INT64_MIN + 1, 1000, INT64_MAX},
      {INT64_MAX, -5, INT64_MIN},
      {1000, 1010, 1250},
  };
  // Subtracting as unsigned numbers is defined to wrap, where the signed subtraction would be
  // undefined. In the first row the step gives 1000 - (INT64_MIN + 1), whose low 32 bits are 999,
  // and the end gives -2. In the second row they are -4 and 1.
  const auto wrapped = [](int64_t a, int64_t b) {
    return static_cast<int32_t>(
        static_cast<uint32_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.step));
    Start(1, "h", "/a", "GET", "10.0.0.1", c.start);
    Sql(1, -1, -1, c.step);
    const StepList steps = Steps(1);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0]->GetStartTime(), wrapped(c.step, c.start));
    End(1, c.end);
    auto ctx = Ended();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->Elapsed, wrapped(c.end, c.start));
    Reset();
  }
  // The same for the processor time and memory the application reports at the start and end.
  Start(2, "h", "/a", "GET", "10.0.0.1", 1000, INT64_MIN, INT64_MIN);
  End(2, 1100, 200, 5);
  auto ctx = Ended();
  ASSERT_NE(ctx, nullptr);
  const auto p = MakeProfilePack(*ctx);
  // Processor time is expected narrowed to 32 bits, which leaves 200. Memory keeps all 64 bits, so
  // 5 - INT64_MIN wraps to INT64_MIN + 5.
  EXPECT_EQ(p->Transaction.CpuTime, wrapped(200, INT64_MIN));
  EXPECT_EQ(p->Transaction.Malloc, static_cast<int64_t>(5 - static_cast<uint64_t>(INT64_MIN)));
}

TEST_F(TxPutTest, EndFieldsByApplicationType) {
  // A map of texts to values: 50, the count (a decimal), then each key (length, bytes) and typed
  // value.
  const auto key = [](const std::string& k) {
    std::vector<uint8_t> out(k.size() + 1);
    out[0] = static_cast<uint8_t>(k.size());
    std::copy(k.begin(), k.end(), out.begin() + 1);
    return out;
  };
  const auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  using korvex::test::support::Hex;
  const std::vector<uint8_t> traceId = cat({key("x-trace-id"), Hex("32 01 78")});
  // The third byte of each expected map is its entry count: 1 for the trace id alone, 2 with the
  // parent id, and 8 for type 4, which has the trace id, the peak memory and six counts. Adding a
  // field means raising that count as well.
  struct Case {
    int type;
    std::vector<uint8_t> want;
    bool root = false;  // no caller transaction: the caller's step goes as x-parent-id
  } cases[] = {
      {3, cat({Hex("50 01 01"), traceId}), false},
      {3, cat({Hex("50 01 02"), traceId, key("x-parent-id"), Hex("14 01 09")}), true},
      // PHP: the peak memory as a decimal, the six counts as fixed 4-byte values.
      {4,
       cat({Hex("50 01 08"), traceId, key("peak-memory"), Hex("14 01 0A"), key("elapsed-utime"),
            Hex("15 00 00 00 0B"), key("elapsed-stime"), Hex("15 00 00 00 0C"),
            key("external-func-count"), Hex("15 00 00 00 0D"), key("prof-external-func-count"),
            Hex("15 00 00 00 0E"), key("internal-func-count"), Hex("15 00 00 00 0F"),
            key("prof-internal-func-count"), Hex("15 00 00 00 10")}),
       false},
  };
  for (const Case& c : cases) {
    // Made by the dispatcher, and made ahead of the dispatch from the same pack.
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(std::to_string(c.type) + (c.root ? ", root" : "") +
                   (ahead ? ", made ahead" : ""));
      // The application type decides which fields are made, so it must be set before the dispatch
      // and before MakeEndFields reads the configuration.
      Conf("", c.type);
      Start(5, "h", "/a");
      udp::UdpTxEndPack p;
      udp::udptest::FillCaller(p);    // the trace id "x", the peak memory 10, the counts 11 to 16
      if (c.root) p.McallerTxid = 0;  // the caller's step stays 9
      p.Txid = 5;
      p.Time = 1100;
      p.Process();
      if (ahead) {
        TxPut(p, MakeEndFields(p, *korvex::agent::config::GetConfig()));
      } else {
        TxPut(p);
      }
      auto ctx = Ended();
      ASSERT_NE(ctx, nullptr);
      ASSERT_NE(ctx->Fields, nullptr);
      // Comparing the written bytes checks the order of the entries and the type of each value,
      // which comparing the values alone would miss.
      korvex::baselib::io::DataOutputX out;
      korvex::baselib::lang::value::WriteValue(out, *ctx->Fields);
      EXPECT_EQ(out.ToByteArray(), c.want) << korvex::test::support::ToHex(out.ToByteArray());
    }
  }
}

TEST_F(TxPutTest, FullTablePushesOutTheOldest) {
  // The table's bound is fixed when it is made; fill it to the default bound of 5000.
  for (int64_t id = 1; id <= 5001; id++) Start(id, "h", "/a");
  // The 5001st start finds the table full and costs id 1 its place. Its later end is then like an
  // end without a start, and nothing is queued for it.
  EXPECT_FALSE(ContainsTxid(1));
  EXPECT_TRUE(ContainsTxid(5001));
  End(1);
  EXPECT_EQ(Ended(), nullptr);
}

TEST_F(TxPutTest, FullProfileQueueDropsTheOldestAndCountsIt) {
  ProfileQueue& q = GetProfileQueue();
  // The count of drops is not assumed to begin at zero, so only its growth during this case is
  // compared.
  const int64_t before = ProfileQueueDropped();
  const int64_t cap = q.GetCapacity();
  // Two transactions more than the queue can hold force exactly two drops, and since the oldest go
  // first, the front of the queue is then id 3.
  for (int64_t id = 1; id <= cap + 2; id++) {
    Start(id, "h", "/a");
    End(id);
  }
  EXPECT_EQ(ProfileQueueDropped() - before, 2);
  EXPECT_EQ(q.Size(), cap);
  EXPECT_EQ(Ended()->Txid, 3);  // 1 and 2 were dropped
}

TEST_F(TxPutTest, StartEndFeedsStatusMeterAndUrlStatus) {
  // One pack stands for a whole transaction: it brings its own elapsed time of 40 and leaves
  // nothing in the table of running transactions.
  udp::UdpTxStartEndPack p;
  p.Txid = 9;
  p.Elapsed = 40;
  p.Host = "h";
  p.Uri = "/s";
  p.HttpMethod = "GET";
  p.Status = 404;
  p.Cpu = 5;
  p.Process();
  TxPut(p);
  EXPECT_FALSE(ContainsTxid(9));
  auto ctx = Ended();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->Elapsed, 40);
  EXPECT_EQ(ctx->Status, 404);

  const auto buckets = korvex::agent::counter::meter::GetInstanceMeterStatus().GetBucketReset();
  // Status 404 counts in the bucket for 400, with the transaction's 40 ms as the bucket's time.
  EXPECT_EQ(buckets.Bucket400.Count, 1);
  EXPECT_EQ(buckets.Bucket400.Time, 40);
  auto& status = korvex::agent::stat::GetInstanceStatTranxStatus();
  EXPECT_EQ(status.Size(), 1);
  // The count is copied out inside the callback. If no record is found for this status and
  // service, it stays 0 and the check below fails.
  int32_t count = 0;
  (void)status.GetService(404, HashStr("/s"), [&](auto& r) { count = r.Count; });
  EXPECT_EQ(count, 1);
}

TEST_F(TxPutTest, LostTransactionEndsWithItsMessage) {
  // The agent stamps the lost message with its own clock, as probes stamp theirs.
  const int64_t t0 = korvex::baselib::util::dateutil::SystemNow() - 50;
  Start(3, "h", "/a", "GET", "10.0.0.1", t0);
  Sql(3, -1, -1, t0 + 10);
  RemoveLostContext(3);
  auto ctx = Ended();
  ASSERT_NE(ctx, nullptr);
  // No end pack arrived to report processor time or memory, and -1 stands for that.
  EXPECT_EQ(ctx->EndCpu, -1);
  EXPECT_EQ(ctx->EndMalloc, -1);
  const StepList steps = ctx->Profile->GetSteps();
  // The statement comes first and the lost message is appended behind it, so the message is read
  // from the back.
  ASSERT_EQ(steps.size(), 2u);
  const auto& last = static_cast<const step::MessageStep&>(*steps.back());
  EXPECT_EQ(last.Hash, HashStr("Lost Connection"));
}

TEST_F(TxPutTest, SqlStepIndexFromTheProbeOrTheCollector) {
  Start(1, "h", "/a");
  Sql(1);
  Sql(1, 3, 1);
  const StepList steps = Steps(1);
  ASSERT_EQ(steps.size(), 2u);
  // The case does not fix which of the two steps comes first. It demands that at most one carries
  // the flag, and the loop below that at least one does, with the parent 1 that the second call
  // gave.
  EXPECT_FALSE(steps[1]->IsTrue(step::FLAG_ALREADY_SET_INDEX) &&
               steps[0]->IsTrue(step::FLAG_ALREADY_SET_INDEX));
  bool numbered = false;
  for (const auto& st : steps) {
    if (!st->IsTrue(step::FLAG_ALREADY_SET_INDEX)) continue;
    numbered = true;
    EXPECT_EQ(st->GetParent(), 1);
  }
  EXPECT_TRUE(numbered);
  EXPECT_EQ(steps[0]->GetStartTime(), 10);
}

TEST_F(TxPutTest, ErrorFlowsByApplicationType) {
  // Types 4 and 8 record the error as a message step of its own and leave the statement without an
  // error. Types 3 and 1 record no message step, and the statement that follows carries the error
  // instead.
  struct Case {
    int type;
    bool messageStep;  // PHP-like types record a heavy message step
  } cases[] = {{3, false}, {4, true}, {8, true}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Conf("", c.type);
    Start(1, "h", "/a");
    // The error has to come before the statement: for types 3 and 1 the check is that the next
    // step picks it up.
    Error(1, "ValueError");
    Sql(1);
    auto ctx = GetContext(1);
    EXPECT_NE(ctx->Error, 0);
    EXPECT_EQ(ctx->ErrorLevel, 20);
    ASSERT_NE(ctx->Thr, nullptr);
    EXPECT_EQ(ctx->Thr->ErrorClassName, "ValueError");
    const StepList steps = Steps(1);
    const step::SqlStepX* sql = nullptr;
    const step::MessageStep* msg = nullptr;
    for (const auto& st : steps) {
      // The step type is compared before the cast because static_cast does not check the object's
      // real kind.
      if (st->GetStepType() == step::STEP_SQL_X) sql = static_cast<const step::SqlStepX*>(st.get());
      if (st->GetStepType() == step::STEP_MESSAGE)
        msg = static_cast<const step::MessageStep*>(st.get());
    }
    ASSERT_NE(sql, nullptr);
    if (c.messageStep) {
      ASSERT_NE(msg, nullptr);
      EXPECT_EQ(msg->Hash, HashStr("ValueError"));
      EXPECT_EQ(msg->Desc, "boom");
      EXPECT_EQ(sql->Error, 0);
    } else {
      EXPECT_EQ(msg, nullptr);
      EXPECT_EQ(sql->Error, ctx->Error);
      // Once the statement has taken the error, no mark may remain that would put it on a later
      // step as well.
      EXPECT_FALSE(ctx->ErrorStep);
    }
    Reset();
  }
}

TEST_F(TxPutTest, IgnoredAndBusinessErrors) {
  // "Aa" and "BB" have the same name hash.
  struct Case {
    const char* cls;
    bool recorded;
    uint8_t level;
  } cases[] = {{"Skip", false, 0}, {"Aa", false, 0}, {"BB", true, 20},   {"Biz", true, 10},
               {"Cc", true, 10},   {"DD", true, 20}, {"Other", true, 20}};
  // With h = 31 * h + byte, "Aa" and "BB" both give 2112, and "Cc" and "DD" both give 2176. Only
  // the first of each pair is listed, so a match by hash alone would wrongly ignore "BB" and rate
  // "DD" as 10 instead of 20. The blank before "Aa" is not part of the name.
  Conf("ignore_exceptions=Skip, Aa\nbiz_exceptions=Biz,Cc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    Start(1, "h", "/a");
    Error(1, c.cls);
    Sql(1);
    const auto ctx = GetContext(1);
    EXPECT_EQ(ctx->Error != 0, c.recorded);
    EXPECT_EQ(ctx->Thr != nullptr, c.recorded);
    EXPECT_EQ(ctx->ErrorLevel, c.level);
    Reset();
  }
}

TEST_F(TxPutTest, MethodNamesGetParentheses) {
  struct Case {
    const char* method;
    const char* name;
  } cases[] = {{"com.example.shop.CartService.checkout", "com.example.shop.CartService.checkout()"},
               {"render", "render()"},
               {"render(x)", "render(x)"},
               {"", "()"}};
  // Starting a transaction sends texts of its own, so each round empties the sink first and can
  // then expect exactly one text. A name that already has a parenthesis is kept as it is, and an
  // empty one becomes "()".
  Start(1, "h", "/a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    (void)sink_.TakeTexts();
    udp::UdpTxMethodPack p;
    p.Txid = 1;
    p.Method = c.method;
    TxPut(p);
    const auto texts = sink_.TakeTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].kind, pack::TEXT_METHOD);
    EXPECT_EQ(texts[0].text, c.name);
    EXPECT_EQ(texts[0].hash, HashStr(c.name));
  }
}

TEST_F(TxPutTest, HeadersMaskedListedNamesAndCredentials) {
  const std::string in =
      "HTTP_USER_AGENT=curl\nAccept-Encoding = gzip\nAuthorization=Bearer abc\n"
      "HTTP_COOKIE=s=1\nX-Api-Key=k\nx-auth-token=t\nClient-Secret=s\nX-Custom=c\nnoequals\n";
  // Names match without regard to case, to an HTTP_ prefix or to underscore against hyphen:
  // x_custom in the list hides X-Custom. A line without an equals sign comes out as a bare "=", so
  // none of its text is kept.
  struct Case {
    const char* conf;
    const char* out;
  } cases[] = {
      {"",
       "HTTP_USER_AGENT=#\nAccept-Encoding=gzip\nAuthorization=#\nHTTP_COOKIE=#\nX-Api-Key=#\n"
       "x-auth-token=#\nClient-Secret=#\nX-Custom=c\n=\n"},
      // A configured list replaces the default names, never the credentials.
      {"profile_http_header_ignore_keys=x_custom",
       "HTTP_USER_AGENT=curl\nAccept-Encoding=gzip\nAuthorization=#\nHTTP_COOKIE=#\nX-Api-Key=#\n"
       "x-auth-token=#\nClient-Secret=#\nX-Custom=#\n=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    Conf(c.conf);
    Start(1, "h", "/a");
    Message(1, "HTTP-HEADERS", in);
    // The same text under another title must come through unchanged, which shows that the title
    // alone switches the masking on.
    Message(1, "other", in);
    const StepList steps = Steps(1);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(static_cast<const step::MessageStep&>(*steps[0]).Desc, c.out);
    EXPECT_EQ(static_cast<const step::MessageStep&>(*steps[0]).Value, 12);
    EXPECT_EQ(static_cast<const step::MessageStep&>(*steps[1]).Desc, in);
    Reset();
  }
}

TEST_F(TxPutTest, StackCutAndOrder) {
  std::string stack;
  // Every line is followed by an empty one. If empty lines counted towards the depth, the 50
  // entries would hold only 25 real lines.
  for (int i = 0; i < 80; i++) stack += "line" + std::to_string(i) + "\n\n";
  struct Case {
    int type;
    bool reversed;
  } cases[] = {{3, true}, {1, true}, {4, false}, {21, false}, {10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Conf("", c.type);
    const std::vector<int32_t> ids = stackToArray(stack);
    ASSERT_EQ(ids.size(), 50u);
    for (int i = 0; i < 50; i++) {
      const int line = c.reversed ? 49 - i : i;
      EXPECT_EQ(ids[i], HashStr("line" + std::to_string(line))) << i;
    }
  }
  Conf("trace_error_callstack_depth=2");
  // A depth of 2 keeps "a" and "b" and then turns them round; reversing first would have given "c"
  // and "b".
  EXPECT_EQ(stackToArray("a\nb\nc"), (std::vector<int32_t>{HashStr("b"), HashStr("a")}));
}

TEST_F(TxPutTest, ParamBytesHideAndCheck) {
  const std::string text = "O'Neil,42";
  uint8_t check = 0;
  const std::vector<uint8_t> hidden = toParamBytes(text, check);
  // The check value is the XOR of the plain bytes, taken before they are hidden.
  uint8_t plainXor = 0;
  for (char ch : text) plainXor ^= static_cast<uint8_t>(ch);
  EXPECT_EQ(check, plainXor);
  EXPECT_NE(std::string(hidden.begin(), hidden.end()), text);
  // Hiding is its own inverse, so a second pass over the hidden bytes must bring the text back.
  uint8_t again = 0;
  const std::vector<uint8_t> back = toParamBytes(std::string(hidden.begin(), hidden.end()), again);
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
  // Starting from 7 instead of 0 shows that an empty text leaves the caller's check value
  // untouched.
  uint8_t none = 7;
  EXPECT_TRUE(toParamBytes("", none).empty());
  EXPECT_EQ(none, 7);
}

// A pack whose object is not of the kind its type code names.
class Impostor final : public udp::UdpPack {
 public:
  void Clear() override {}
  // The code promises a start pack while the object is something else, so a dispatcher that cast
  // on the code alone would read members that aren't there.
  uint8_t GetPackType() const override { return udp::TX_START; }
  int32_t GetVersion() const override { return 50100; }
  bool IsFlush() const override { return false; }
  void Process() override {}
  void Read(korvex::baselib::io::DataInputX&) override {}
  void SetFlush(bool) override {}
  void SetVersion(int32_t) override {}
  void Write(korvex::baselib::io::DataOutputX&) override {}
  std::string ToString() const override { return {}; }
};

TEST_F(TxPutTest, WrongKindFailsAndReleasesTheLock) {
  Impostor p;
  // The dispatch must fail with an exception, and the lock has to be let go while that exception
  // passes through.
  EXPECT_THROW(TxPut(p), korvex::Error);
  Start(1, "h", "/a");  // would block if the lock were held
  EXPECT_TRUE(ContainsTxid(1));
}

// Whether another thread finds the dispatch lock free now.
bool LockFree() {
  // The attempt runs on a thread of its own because a thread may not try a standard non-recursive
  // mutex it already owns. A lock won here is given back when the lambda ends, and the join makes
  // the result ready to read.
  bool free = false;
  std::thread([&] {
    std::unique_lock lock(TraceContextManager::CtxLock(), std::try_to_lock);
    free = lock.owns_lock();
  }).join();
  return free;
}

TEST_F(TxPutTest, HoldKeepsTheLockFromTheFirstDispatchUntilReleased) {
  {
    // Making the hold takes nothing yet; the first dispatch takes the lock and the hold then keeps
    // it.
    DispatchHold hold;
    EXPECT_TRUE(LockFree());  // nothing dispatched yet
    Start(1, "h", "/a");
    EXPECT_FALSE(LockFree());
    Sql(1);  // under the lock it keeps: a second take would wait for itself
    {
      DispatchHold inner;  // does nothing, its end lets nothing go
    }
    EXPECT_FALSE(LockFree());
    // Releasing lets go of the lock but does not end the hold: the next dispatch takes the lock
    // again and it stays held.
    hold.Release();
    EXPECT_TRUE(LockFree());
    Sql(1);
    EXPECT_FALSE(LockFree());
    Impostor p;
    EXPECT_THROW(TxPut(p), korvex::Error);
    EXPECT_FALSE(LockFree());  // a failure keeps it, for the next pack of the datagram
  }
  EXPECT_TRUE(LockFree());
  Sql(1);  // without a hold each dispatch takes and lets go of the lock itself
  EXPECT_TRUE(LockFree());
  // The three statements are the one before the release, the one after it and the one without a
  // hold; the failed pack adds none.
  EXPECT_EQ(GetContext(1)->SqlCount, 3);
}

}  // namespace
}  // namespace korvex::agent::trace
