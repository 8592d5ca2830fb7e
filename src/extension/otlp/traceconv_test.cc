/*
 * Feeds made-up OTLP trace requests to a real OTLPManager and checks the transactions that come
 * out: their steps, fields, errors, and the spans left waiting in the collector. A test lists its
 * spans as S rows, which Request and Fill turn into one protobuf request. Process converts that
 * request on the calling thread, so Ends can read the finished transactions at once; the worker
 * tests attach a Context, queue requests and poll with AwaitEnds. Spans from Fill share one trace
 * id and a test keeps one manager, so a span left over from one request can join a transaction of
 * a later one.
 */
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/trace/api/api.h"
#include "agent/trace/trace_dispatch_testing.h"
#include "baselib/lang/AppType.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/step/HttpcStepX.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/lang/step/step.h"
#include "baselib/util/hash/hash.h"
#include "extension/otlp/OTLPManager.h"
#include "extension/otlp/otlp.h"
#include "test/support/RecordingLogger.h"

namespace korvex::extension::otlp {
namespace {

namespace step = korvex::baselib::lang::step;
namespace trace = opentelemetry::proto::trace::v1;
using korvex::agent::trace::TraceContext;
using korvex::baselib::util::hash::HashStr;
using Span = trace::Span;

constexpr uint64_t kMs = 1000000;
// In nanoseconds, and a whole number of milliseconds, so the conversion's division by 1000000
// drops nothing and the expected times are exact.
constexpr uint64_t T0 = 1700000000000ull * kMs;
// Sixteen bytes, the length of an OTLP trace id. Fill gives it to its spans, so they meet in the
// same tree unless a test changes the id afterwards.
const std::string kTrace("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19", 16);

// A span id must be 8 bytes long, or the conversion reads its number as 0. The bytes are read
// big-endian, so Id(3) is the number 3 and the text 0000000000000003.
std::string Id(uint8_t n) { return std::string(7, '\0') + static_cast<char>(n); }

// One span in short form. Ids are single bytes that Id widens, so a test can link spans by small
// numbers.
struct S {
  uint8_t id;
  uint8_t parent;  // 0: none
  // An int rather than the enum, so that a test can give a kind the protocol does not define, such
  // as 7.
  int kind;
  std::string name;
  uint64_t from, to;  // ms after T0
  std::vector<std::pair<std::string, std::string>> attrs;
};

// Writes the row into the protobuf span. The attributes keep the order of the list, which the
// tests of field order and repeated keys rely on.
void Fill(Span* sp, const S& s) {
  sp->set_trace_id(kTrace);
  sp->set_span_id(Id(s.id));
  // With parent 0 the field stays empty, which the conversion takes as a span without a parent.
  if (s.parent != 0) sp->set_parent_span_id(Id(s.parent));
  sp->set_kind(static_cast<Span::SpanKind>(s.kind));
  sp->set_name(s.name);
  sp->set_start_time_unix_nano(T0 + s.from * kMs);
  sp->set_end_time_unix_nano(T0 + s.to * kMs);
  for (const auto& [k, v] : s.attrs) {
    auto* kv = sp->add_attributes();
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  }
}

// Puts the spans under one resource and one scope in the order given. That order matters: it
// decides the numbering of sibling steps and, with in-order processing, which children a server
// span finds.
TraceRequest Request(const std::vector<S>& spans) {
  TraceRequest r;
  auto* ss = r.add_resource_spans()->add_scope_spans();
  for (const S& s : spans) Fill(ss->add_spans(), s);
  return r;
}

// The three spans most tests start from: a server span of 0 to 100 ms and, inside it, an SQL call
// of 10 to 20 ms and an HTTP call of 30 to 50 ms that are both its direct children.
const S kServer{1, 0, Span::SPAN_KIND_SERVER, "GET /order", 0, 100, {{"http.route", "/order"}}};
const S kSql{2, 1, Span::SPAN_KIND_CLIENT, "select", 10, 20, {{"db.statement", "select 1"}}};
const S kHttp{3,
              1,
              Span::SPAN_KIND_CLIENT,
              "call",
              30,
              50,
              {{"http.url", "http://svc:81/pay"}, {"http.status_code", "503"}}};

class TraceConversionTest : public korvex::agent::trace::tracetest::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    Conf("");
    OTLPManager::Hooks h;
    // Reads the configuration at the time of the call, so a test can switch options with Conf
    // after the manager has been made.
    h.Config = [] { return korvex::agent::config::GetConfig(); };
    h.Oname = [] { return std::string("o"); };
    h.Hostname = [] { return std::optional<std::string>("h"); };
    h.Send = [](std::shared_ptr<korvex::baselib::lang::pack::Pack>) {};
    // Answers with the number of packs it was given, so no pack counts as unsent.
    h.SendLog = [](std::span<OTLPManager::LogPackPtr> packs, const OTLPManager::Stop&) {
      return packs.size();
    };
    manager_ = std::make_unique<OTLPManager>(h, NewOTLPConfig({WithLogger(log_)}));
  }

  // The receiver's own application type, whose collector keeps the source's step numbers.
  void Conf(const char* text) { DispatchFixture::Conf(text, korvex::baselib::lang::APP_TYPE_OTEL); }

  void Process(const std::vector<S>& spans) { manager_->processTraceRequest(Request(spans)); }

  // Every transaction ended so far, oldest first.
  static std::vector<std::shared_ptr<TraceContext>> Ends() {
    // Takes the ended transactions out as it reads them: a second call returns just those that
    // ended since, which lets a loop of cases check each one alone.
    std::vector<std::shared_ptr<TraceContext>> out;
    while (auto c = Ended()) out.push_back(c);
    return out;
  }

  // What the workers ended, oldest first, once n transactions have ended and done() holds, or
  // when 10 s have passed.
  template <class Done>
  static std::vector<std::shared_ptr<TraceContext>> AwaitEnds(size_t n, Done&& done) {
    // Running out of time is not reported here: the list then holds whatever had ended, so callers
    // check its size before they index it.
    std::vector<std::shared_ptr<TraceContext>> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both conditions are needed. The last transaction can end before the worker has counted its
    // request, so a test that checks the counter waits for it through done.
    while ((out.size() < n || !done()) && std::chrono::steady_clock::now() < deadline) {
      if (auto c = Ended()) {
        out.push_back(std::move(c));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return out;
  }

  // "type:index/parent" of each step.
  static std::string Steps(TraceContext& ctx) {
    // Gives an empty text when there are no steps. An SQL step with an HTTP call below it reads as
    // the SQL type with :0/-1, then the HTTP type with :10/0; parent -1 means directly under the
    // transaction.
    std::string out;
    for (const auto& st : ctx.Profile->GetSteps()) {
      if (!out.empty()) out += " ";
      out += std::to_string(st->GetStepType()) + ":" + std::to_string(st->GetIndex()) + "/" +
             std::to_string(st->GetParent());
      // Checked on each step because profileSpan sets the index and parent itself and marks the
      // step so; without the mark the numbers compared here would not be known to be the tree's.
      EXPECT_TRUE(st->IsTrue(step::FLAG_ALREADY_SET_INDEX));
    }
    return out;
  }

  bool HasText(uint8_t kind, const std::string& text) {
    for (const auto& t : sink_.Texts()) {
      if (t.kind == kind && t.text == text) return true;
    }
    return false;
  }

  // Declared before the manager, which logs to it, so it is destroyed after the manager.
  korvex::test::support::RecordingLogger log_;
  std::unique_ptr<OTLPManager> manager_;
};

// Both steps hang directly under the transaction, hence parent -1 twice. The second sibling has
// index 10, not 1, as indexes go up by 10 from one node to the next.
const std::string kTwoSteps =
    std::to_string(step::STEP_SQL_X) + ":0/-1 " + std::to_string(step::STEP_HTTPCALL_X) + ":10/-1";

// By default a server span is set aside until the request's other spans are in the trees, so its
// place among them makes no difference. The SQL span comes before the HTTP span in all three
// orders, which keeps the step numbers equal.
TEST_F(TraceConversionTest, AServerSpanWithTwoClientsInOneRequestInAnyOrder) {
  const std::vector<std::vector<S>> orders = {
      {kServer, kSql, kHttp}, {kSql, kHttp, kServer}, {kSql, kServer, kHttp}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order[0].name);
    Process(order);
    auto ends = Ends();
    ASSERT_EQ(ends.size(), 1u);
    TraceContext& ctx = *ends[0];
    EXPECT_EQ(Steps(ctx), kTwoSteps);
    EXPECT_EQ(ctx.Elapsed, 100);
    EXPECT_EQ(ctx.ServiceURL->Path, "/order");
    ASSERT_NE(ctx.Thr, nullptr);
    // The transaction has no error attribute of its own: its error comes from the HTTP call's
    // status 503.
    EXPECT_EQ(ctx.Thr->ErrorMessage, "Status Code: 503");
    EXPECT_EQ(ctx.Fields->GetString("x-trace-id"), HexId(kTrace));
    EXPECT_EQ(ctx.Fields->GetString("x-span-id"), "0000000000000001");
    EXPECT_EQ(ctx.Fields->GetString("extern_platform"), "otelcol");
    EXPECT_EQ(ctx.Mtid, CreateMtid(HexId(kTrace)));
    // Once the transaction has taken its spans, nothing of the trace may stay behind in the
    // collector.
    EXPECT_EQ(manager_->spanCollector.Size(), 0);
  }
}

// The spans of one request are made from nodes the requests before it left behind: each tree
// comes out as its own spans link it, whatever shapes came before.
TEST_F(TraceConversionTest, EachRequestsTreeStandsAloneAfterEarlierShapes) {
  // The same HTTP call, now under the SQL span (parent 2) instead of the server span, which turns
  // two siblings into a chain.
  S nestedHttp = kHttp;
  nestedHttp.parent = kSql.id;
  const std::string nested =
      std::to_string(step::STEP_SQL_X) + ":0/-1 " + std::to_string(step::STEP_HTTPCALL_X) + ":10/0";
  // The order is chosen so that each shape follows a different one: chain, siblings, a child sent
  // before its parent, no children, then siblings the other way round. A link or number left in a
  // reused node would show in the next case's steps.
  const struct {
    std::vector<S> spans;
    std::string steps;
  } requests[] = {
      {{kSql, nestedHttp, kServer}, nested},
      {{kSql, kHttp, kServer}, kTwoSteps},
      {{nestedHttp, kSql, kServer}, nested},
      {{kServer}, ""},
      {{kHttp, kSql, kServer},
       std::to_string(step::STEP_HTTPCALL_X) + ":0/-1 " + std::to_string(step::STEP_SQL_X) +
           ":10/-1"},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.steps);
    Process(r.spans);
    auto ends = Ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(Steps(*ends[0]), r.steps);
    EXPECT_EQ(manager_->spanCollector.Size(), 0);
  }
}

// A transaction takes the children that are in the tree when it ends; later ones stay as orphans.
// The cases share a manager and a trace id, so the two child ids are asked for again at the end of
// each case to keep leftovers out of the next one.
TEST_F(TraceConversionTest, ChildrenAfterTheirTransactionWait) {
  struct Case {
    const char* conf;
    // The last two cases hold the same three spans in one request and differ just in order. With
    // in-order processing the server span is converted where it stands, so children listed after
    // it come too late.
    std::vector<std::vector<S>> requests;
    std::string steps;
    int64_t waiting;
  } cases[] = {
      {"", {{kServer}, {kSql, kHttp}}, "", 2},
      // The children outlive their request in the trees.
      {"", {{kSql, kHttp}, {kServer}}, kTwoSteps, 0},
      {"otel_tx_process_server_span_in_order_enabled=true", {{kSql, kHttp, kServer}}, kTwoSteps, 0},
      {"otel_tx_process_server_span_in_order_enabled=true", {{kServer, kSql, kHttp}}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    Conf(c.conf);
    manager_->spanCollector.SetMax(0);
    for (const auto& r : c.requests) Process(r);
    auto ends = Ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(Steps(*ends[0]), c.steps);
    const auto tree = manager_->spanCollector.Tree(HexId(kTrace));
    // A missing tree counts as nothing waiting.
    EXPECT_EQ(tree ? tree->Orphans() : 0, c.waiting);
    (void)manager_->spanCollector.GetAndClear(HexId(kTrace), "0000000000000002");
    (void)manager_->spanCollector.GetAndClear(HexId(kTrace), "0000000000000003");
  }
}

TEST_F(TraceConversionTest, StepKindByAttributes) {
  struct Case {
    const char* name;
    int kind;
    std::vector<std::pair<std::string, std::string>> attrs;
    uint8_t type;
  } cases[] = {
      {"db.statement", Span::SPAN_KIND_CLIENT, {{"db.statement", "select 1"}}, step::STEP_SQL_X},
      {"db.system only", Span::SPAN_KIND_INTERNAL, {{"db.system", "mysql"}}, step::STEP_DBC},
      {"http.url", Span::SPAN_KIND_CLIENT, {{"http.url", "http://a/b"}}, step::STEP_HTTPCALL_X},
      {"neither", Span::SPAN_KIND_CLIENT, {{"x", "y"}}, step::STEP_MESSAGE},
      {"a producer with a statement",
       Span::SPAN_KIND_PRODUCER,
       {{"db.statement", "s"}},
       step::STEP_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process({kServer, {2, 1, c.kind, "child", 10, 20, c.attrs}});
    auto ends = Ends();
    ASSERT_EQ(ends.size(), 1u);
    const auto steps = ends[0]->Profile->GetSteps();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0]->GetStepType(), c.type);
    // Step times count from the start of the transaction: the child starts at T0 + 10 ms and the
    // server span at T0.
    EXPECT_EQ(steps[0]->GetStartTime(), 10);
    if (c.type != step::STEP_MESSAGE) {
      EXPECT_EQ(steps[0]->GetElapsed(), 10);
    } else {
      // A message step carries the span's name as a hash, its duration in Time and its attributes
      // as JSON text, here {"x":"y"} for the case without known keys.
      const auto& m = static_cast<const step::MessageStep&>(*steps[0]);
      EXPECT_EQ(m.Hash, HashStr("child"));
      EXPECT_EQ(m.Time, 10);
      EXPECT_EQ(m.Desc, "{\"" + c.attrs[0].first + "\":\"" + c.attrs[0].second + "\"}");
    }
  }
}

TEST_F(TraceConversionTest, HttpCallErrorFromStatusOrException) {
  struct Case {
    const char* name;
    bool exception;
    const char* cls;
    const char* msg;
  } cases[] = {{"status only", false, "Error", "Status Code: 503"},
               {"exception event", true, "IOError", "reset"}};
  // The HTTP status is 503 in both cases. An exception event takes precedence over it, so the text
  // made from the status appears just when there is no such event.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceRequest r = Request({kServer, kHttp});
    if (c.exception) {
      auto* sp = r.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(1);
      // Two exceptions on one span: the first is reported and the second ignored. The event's name
      // is arbitrary, as the attributes are what counts.
      for (int i = 0; i < 2; i++) {
        auto* ev = sp->add_events();
        ev->set_name("anything");
        auto* kv = ev->add_attributes();
        kv->set_key("exception.type");
        kv->mutable_value()->set_string_value(i == 0 ? "IOError" : "Later");
        kv = ev->add_attributes();
        kv->set_key("exception.message");
        kv->mutable_value()->set_string_value(i == 0 ? "reset" : "ignored");
      }
    }
    manager_->processTraceRequest(r);
    auto ends = Ends();
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_NE(ends[0]->Thr, nullptr);
    EXPECT_EQ(ends[0]->Thr->ErrorClassName, c.cls);
    EXPECT_EQ(ends[0]->Thr->ErrorMessage, c.msg);
    const auto steps = ends[0]->Profile->GetSteps();
    ASSERT_EQ(steps.size(), 1u);
    const auto& h = static_cast<const step::HttpcStepX&>(*steps[0]);
    EXPECT_NE(h.Error, 0);
    // The step's id is the span id read as a number, and kHttp has id 3.
    EXPECT_EQ(h.StepId, 3);
    EXPECT_TRUE(HasText(korvex::baselib::lang::pack::TEXT_HTTPC_URL, "/pay"));
  }
}

// The call's text is parsed once when it is the attribute as it came, and parsed again when it
// was rebuilt differently (another port, a path that decodes to new escapes).
TEST_F(TraceConversionTest, HttpCallUrlAsRebuilt) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> attrs;
    const char* path;
    const char* host;
    int32_t port;
  } cases[] = {
      {{{"http.url", "http://stock:8080/api/stock?fresh=1"}}, "/api/stock", "stock", 8080},
      {{{"http.url", "http://stock:8080/api/stock"}, {"net.peer.port", "9090"}},
       "/api/stock",
       "stock",
       9090},
      {{{"http.url", "http://pay/a%2541"}}, "/aA", "pay", 80},
      {{{"http.url", "pay/api"}}, "/api", "pay", 80},
  };
  // The recorded texts are dropped before each case; otherwise /api/stock from the first case
  // would satisfy the check in the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs[0].second);
    (void)sink_.TakeTexts();
    S call = kHttp;
    call.attrs = c.attrs;
    Process({kServer, call});
    auto ends = Ends();
    ASSERT_EQ(ends.size(), 1u);
    const auto steps = ends[0]->Profile->GetSteps();
    ASSERT_EQ(steps.size(), 1u);
    const auto& h = static_cast<const step::HttpcStepX&>(*steps[0]);
    EXPECT_EQ(h.Url, HashStr(c.path));
    EXPECT_EQ(h.Host, HashStr(c.host));
    EXPECT_EQ(h.Port, c.port);
    EXPECT_TRUE(HasText(korvex::baselib::lang::pack::TEXT_HTTPC_URL, c.path));
    EXPECT_TRUE(HasText(korvex::baselib::lang::pack::TEXT_HTTPC_HOST, c.host));
  }
}

// Through the workers, each request holds a server span and the child of the next request's
// server span, so a child is a step only when the requests' trees are made in order; the
// transactions end in request order, also across a stop and a new start of the workers.
TEST_F(TraceConversionTest, WorkersEndTransactionsInRequestOrderAcrossARestart) {
  constexpr int kRequests = 60;
  auto ctx = std::make_shared<Context>();
  manager_->Attach(ctx);
  for (int i = 0; i < kRequests; i++) {
    // Ids for request i: server 2i+1, child 2i+2, and the child's parent 2i+3, which is the server
    // of request i+1. Request 0 holds server 1 and child 2 under 3, and request 1 holds server 3.
    // The largest id, 121 for i = 59, still fits a byte.
    const auto n = static_cast<uint8_t>(i);
    const uint64_t at = 100 * static_cast<uint64_t>(i);
    // Starts at 100i + 110, which is 10 ms into the next request's server span.
    const S child{static_cast<uint8_t>(2 * n + 2),
                  static_cast<uint8_t>(2 * n + 3),
                  Span::SPAN_KIND_CLIENT,
                  "select",
                  at + 110,
                  at + 120,
                  {{"db.statement", "select 1"}}};
    const S server{
        static_cast<uint8_t>(2 * n + 1),           0, Span::SPAN_KIND_SERVER, "GET", at, at + 50,
        {{"http.route", "/r" + std::to_string(i)}}};
    ASSERT_TRUE(
        manager_->AddTraceRequest(std::make_shared<const TraceRequest>(Request({child, server}))));
    // Halfway through, the workers are stopped while requests may still be queued, and new ones
    // are attached. Requests already accepted must be neither lost nor overtaken.
    if (i == kRequests / 2) {
      ctx->Cancel();
      ctx = std::make_shared<Context>();
      manager_->Attach(ctx);
    }
  }
  const auto ends = AwaitEnds(kRequests, [] { return true; });
  ctx->Cancel();
  ASSERT_EQ(ends.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ends[i]->ServiceName, "/r" + std::to_string(i));
    // The first server span has no earlier request to bring it a child, so it has no step. A
    // request converted ahead of the one before it would also show 0 here.
    EXPECT_EQ(ends[i]->Profile->GetSteps().size(), i == 0 ? 0u : 1u);
  }
  EXPECT_EQ(manager_->TraceRequests.load(), kRequests);
}

// The worker parses each request's bytes where it parsed the one before: a span that waits for
// its transaction beyond its request must keep a copy of its own, not read the next requests.
TEST_F(TraceConversionTest, ASpanWaitingPastItsQueuedBytesKeepsItsOwnCopy) {
  auto ctx = std::make_shared<Context>();
  manager_->Attach(ctx);
  const S other{7, 0, Span::SPAN_KIND_SERVER, "GET /other", 0, 100, {{"http.route", "/other"}}};
  const S otherChild{8, 7, Span::SPAN_KIND_INTERNAL, "render", 40, 90, {{"template", "a.html"}}};
  // Another trace between them.
  TraceRequest between = Request({other, otherChild});
  // Given another trace id so that its spans build their own tree, while the waiting SQL span
  // stays where it is.
  for (auto& sp : *between.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans()) {
    sp.set_trace_id(std::string(16, '\x42'));
  }
  // The SQL span arrives first and its server span last, with unrelated bytes parsed in between.
  // The kSql node therefore has to live through two more requests.
  for (const TraceRequest& r : {Request({kSql}), between, Request({kServer})}) {
    grpc::Slice slice(r.SerializeAsString());
    grpc::ByteBuffer bytes(&slice, 1);
    ByteBudget::Lease none;
    ASSERT_TRUE(manager_->AddTraceBytes(bytes, none));
  }
  const auto ends = AwaitEnds(2, [this] { return manager_->TraceRequests.load() == 3; });
  ctx->Cancel();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1]->ServiceName, "/order");
  // Index, start and duration must still be those of kSql, 10 to 20 ms, and not the values of the
  // span parsed after it.
  EXPECT_EQ(Steps(*ends[1]), std::to_string(step::STEP_SQL_X) + ":0/-1");
  const auto steps = ends[1]->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]->GetStartTime(), 10);
  EXPECT_EQ(steps[0]->GetElapsed(), 10);
}

// A request whose conversion fails part-way through the workers: the transaction started
// before the failure still ends, the worker logs its guard line and goes on with the next request.
TEST_F(TraceConversionTest, WorkersEndWhatWasStartedBeforeAFailure) {
  // In-order processing ends the server span before the loop reaches the next span. By default it
  // would still be set aside when the failure comes.
  Conf("otel_tx_process_server_span_in_order_enabled=true");
  // The unknown kind below is logged under this code, and the failure of that log call is what
  // breaks off the conversion.
  log_.FailOn("KXOTLP0204");
  auto ctx = std::make_shared<Context>();
  manager_->Attach(ctx);
  S unknown = kSql;
  unknown.kind = 7;
  ASSERT_TRUE(
      manager_->AddTraceRequest(std::make_shared<const TraceRequest>(Request({kServer, unknown}))));
  S next = kServer;
  next.id = 9;
  next.attrs = {{"http.route", "/next"}};
  ASSERT_TRUE(manager_->AddTraceRequest(std::make_shared<const TraceRequest>(Request({next}))));
  const auto ends = AwaitEnds(2, [this] { return manager_->TraceRequests.load() >= 1; });
  ctx->Cancel();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0]->ServiceName, "/order");
  EXPECT_EQ(ends[1]->ServiceName, "/next");
  EXPECT_TRUE(log_.Has("KXOTLP0202"));
  // Two requests were queued, but the one that failed is not counted.
  EXPECT_EQ(manager_->TraceRequests.load(), 1);
}

TEST_F(TraceConversionTest, UnknownKindIsLoggedAndSkipped) {
  // The child of kind 7 has a parent, so it reaches the check of kinds and is dropped. The span
  // with id 4 has none, so it is taken as a root before its kind is looked at.
  Process({kServer, {2, 1, 7, "odd", 10, 20, {}}, {4, 0, 7, "odd root", 0, 5, {}}});
  EXPECT_TRUE(log_.Has("KXOTLP0204"));
  auto ends = Ends();
  ASSERT_EQ(ends.size(), 2u);  // the root of kind 7 is a transaction all the same
  EXPECT_EQ(Steps(*ends[0]), "");
  EXPECT_EQ(manager_->spanCollector.Size(), 0);
}

// Covers how the URL is chosen: by host and span name if the option says so, otherwise the full
// URL attribute, and failing that host and path joined. Joining also tidies the path, so h with
// /a/../b/ becomes h/b.
TEST_F(TraceConversionTest, TransactionFields) {
  struct Case {
    const char* name;
    const char* conf;
    std::vector<std::pair<std::string, std::string>> attrs;
    const char* url;
  } cases[] = {
      {"path by name with a host",
       "otel_tx_path_setby_name_enabled=true",
       {{"http.host", "shop"}, {"http.route", "/ignored"}},
       "shop/GET /order"},
      {"path by name without a host", "otel_tx_path_setby_name_enabled=true", {}, "/GET /order"},
      {"route before target", "", {{"http.target", "/t"}, {"http.route", "/r"}}, "/r"},
      {"url attribute first", "", {{"http.route", "/r"}, {"http.url", "http://x/u"}}, "http://x/u"},
      {"host and path joined", "", {{"http.host", "h"}, {"http.target", "/a/../b/"}}, "h/b"},
      {"path key changed",
       "otel_attr_tx_path_keys=tyk.api.path",
       {{"http.route", "/r"}, {"tyk.api.path", "/tyk"}},
       "/tyk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conf(c.conf);
    S s = kServer;
    s.attrs = c.attrs;
    Process({s});
    auto ends = Ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]->ServiceURL->Url, c.url);
  }
}

TEST_F(TraceConversionTest, ClientAddressStatusAndLongAttributes) {
  S s = kServer;
  // The last part of the address is out of range on purpose: each part is cut to its low 8 bits,
  // so 300 becomes 44. The client id is still the hash of the text as it came.
  s.attrs = {{"net.peer.ip", "10.1.2.300"},
             {"http.status_code", "503"},
             {"http.method", "POST"},
             {"big", std::string(20000, 'x')},
             {"wide", std::string(16383, 'x') + "\xC3\xA9"}};
  Process({s});
  auto ends = Ends();
  ASSERT_EQ(ends.size(), 1u);
  TraceContext& ctx = *ends[0];
  EXPECT_EQ(ctx.RemoteIp, (10 << 24) | (1 << 16) | (2 << 8) | (300 & 0xFF));
  EXPECT_EQ(ctx.WClientId, HashStr("10.1.2.300"));
  EXPECT_EQ(ctx.Status, 503);
  EXPECT_EQ(ctx.HttpMethod, "POST");
  // Attribute values are limited to 16384 bytes here. The value of wide is 16383 bytes plus one
  // two-byte character, 16385 in all, so the whole character goes and 16383 bytes remain.
  EXPECT_EQ(ctx.Fields->GetString("big").size(), 16384u);
  // Cut before a character that would reach past the limit.
  EXPECT_EQ(ctx.Fields->GetString("wide"), std::string(16383, 'x'));
  EXPECT_EQ(ctx.Fields->GetString("http.status_code"), "503");
}

// The fixed fields come first, then each attribute that has a value, in its order: one named
// like a fixed field, or given twice, keeps the first place with the last value.
TEST_F(TraceConversionTest, ExtraFieldsInOrder) {
  S s = kServer;
  s.attrs = {{"http.route", "/order"}, {"x-span-id", "mine"}, {"http.route", "/again"}};
  TraceRequest r = Request({s});
  auto* sp = r.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(0);
  // A key without a value makes no field, so unset must not appear in the expected text.
  sp->add_attributes()->set_key("unset");
  auto* n = sp->add_attributes();
  n->set_key("n");
  n->mutable_value()->set_int_value(7);
  manager_->processTraceRequest(r);
  auto ends = Ends();
  ASSERT_EQ(ends.size(), 1u);
  // x-parent-id is empty as the span has no parent, and an empty text reads as the number 0 in
  // x-parent-id1.
  EXPECT_EQ(ends[0]->Fields->ToString(),
            "{extern_platform=otelcol,x-trace-id=" + HexId(kTrace) +
                ",x-span-id=mine,x-parent-id=,x-parent-id1=0,http.route=/again,n=7}");
}

// A server span without an id stays in its tree as a root no transaction takes; its node must
// not serve the next request's spans while the tree still holds it.
TEST_F(TraceConversionTest, RootLeftInItsTreeIsNotReused) {
  Process({{0, 0, Span::SPAN_KIND_SERVER, "no id", 0, 100, {}}});
  Process({{2, 1, Span::SPAN_KIND_CLIENT, "select", 10, 20, {{"db.statement", "select 1"}}},
           {1, 0, Span::SPAN_KIND_SERVER, "GET /order", 0, 100, {}}});
  auto ends = Ends();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(Steps(*ends[1]), std::to_string(step::STEP_SQL_X) + ":0/-1");
  const auto tree = manager_->spanCollector.Tree(HexId(kTrace));
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(tree->Holds(""));
  EXPECT_EQ(tree->Size(), 1);
}

// More fields than one block of entries holds: those past it take memory of their own and keep
// their order, and a key repeated past the block keeps its first place inside it.
TEST_F(TraceConversionTest, ExtraFieldsPastTheBlock) {
  S s = kServer;
  s.attrs.clear();
  std::string want = "{extern_platform=otelcol,x-trace-id=" + HexId(kTrace) +
                     ",x-span-id=0000000000000001,x-parent-id=,x-parent-id1=0";
  for (int i = 0; i < 70; i++) {
    const std::string k = "a" + std::to_string(i);
    s.attrs.emplace_back(k, "v" + std::to_string(i));
    // The final attribute repeats a1, so its last value is expected at the place of the first.
    want += "," + k + "=" + (i == 1 ? "last" : "v" + std::to_string(i));
  }
  s.attrs.emplace_back("a1", "last");
  Process({s});
  auto ends = Ends();
  ASSERT_EQ(ends.size(), 1u);
  // 5 fixed fields and 70 attributes; the repeated a1 adds none.
  EXPECT_EQ(ends[0]->Fields->Size(), 75);
  EXPECT_EQ(ends[0]->Fields->ToString(), want + "}");
}

TEST_F(TraceConversionTest, ErrorAttributeMakesAnErrorStep) {
  S s = kServer;
  s.attrs = {{"error", "timeout"}};
  Process({s});
  auto ends = Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]->ErrorLevel, 20);
  const auto steps = ends[0]->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 1u);
  const auto& m = static_cast<const step::MessageStep&>(*steps[0]);
  EXPECT_EQ(m.Hash, korvex::agent::trace::api::ErrorMsgTitleHash());
  // The class given to errors made from a text alone, a dash, then the attribute's value.
  EXPECT_EQ(m.Desc, "Error-timeout");
}

TEST_F(TraceConversionTest, VirtualCallBehindTheGateway) {
  Conf(
      "otel_mtrace_stepid_setby_trace_spanid_enabled=true\notel_virtual_httpc_enabled=true\n"
      "otel_gateway_enabled=true\notel_replace_tx_resp_time_enabled=true");
  S s = kServer;
  // The proxy time of 40 ms becomes the length of the virtual call, and the other duration, 70 ms,
  // replaces the transaction's measured 100 ms.
  s.attrs = {{"http.route", "/order"}, {"duration.proxy", "40"}, {"duration.kong", "70"}};
  Process({s});
  auto ends = Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]->Elapsed, 70);
  const auto steps = ends[0]->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 1u);
  const auto& h = static_cast<const step::HttpcStepX&>(*steps[0]);
  // The virtual call is placed at the end of the span: it starts 40 ms before the end at 100, so
  // at 60. It counts from the span's own end, so the replaced response time does not move it.
  EXPECT_EQ(h.GetStartTime(), 100 - 40);
  EXPECT_EQ(h.Elapsed, 40);
  EXPECT_EQ(h.StepId, 1);
  EXPECT_TRUE(HasText(korvex::baselib::lang::pack::TEXT_HTTPC_URL, "/order-external http call "));
}

TEST_F(TraceConversionTest, HostileParentLinksEndEveryRequest) {
  // A self-parent and a cycle of three below a server span: the request still ends.
  Process({{5, 5, Span::SPAN_KIND_CLIENT, "self", 1, 2, {}},
           {6, 8, Span::SPAN_KIND_CLIENT, "a", 1, 2, {}},
           {7, 6, Span::SPAN_KIND_CLIENT, "b", 1, 2, {}},
           {8, 7, Span::SPAN_KIND_CLIENT, "c", 1, 2, {}},
           kServer});
  auto ends = Ends();
  ASSERT_EQ(ends.size(), 1u);
  // There are four client spans and a span gives at most one step. How many of these badly linked
  // spans become steps is left open.
  EXPECT_LE(ends[0]->Profile->GetSteps().size(), 4u);
}

}  // namespace
}  // namespace korvex::extension::otlp
