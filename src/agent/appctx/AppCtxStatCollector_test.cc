/*
 * Drives a locally built collector through configuration text, a stepped clock and a recording
 * sink. The parser tests load a configuration, build a collector and compare the contexts it
 * gives. The counting tests feed records to EndTx, advance the clock by more than a second and
 * call Process, then read the pack's lists back through Sent, Longs and Texts. The order matters:
 * the collector takes its interval start when it is built, and Process sends nothing for an
 * interval of one second or less.
 */
#include "agent/appctx/AppCtxStatCollector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/FloatValue.h"
#include "baselib/lang/value/ListValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/hash/hash.h"
#include "test/support/ConfigFixture.h"
#include "test/support/RecordingSink.h"
#include "test/support/TestClock.h"
#include "test/support/TestLogHome.h"

namespace korvex::agent::appctx {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace value = korvex::baselib::lang::value;
using korvex::baselib::lang::service::TxRecord;
using korvex::test::support::RecordingSink;

constexpr int64_t kStart = 1765670400000;  // 2025-12-14 00:00 UTC

// A nonzero error makes the transaction a failed one, whatever its elapsed time.
TxRecord Tx(int32_t elapsed, int64_t error = 0) {
  TxRecord r;
  r.Elapsed = elapsed;
  r.Error = error;
  return r;
}

class AppCtxTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    korvex::test::support::UseProgramLogHome();
    ConfigFixture::SetUp();
    // Set before a test builds its collector, whose constructor reads the clock for the start of
    // the first interval.
    clock_ = &korvex::test::support::TestClock(kStart);
  }

  std::string Ctx(AppCtxStatCollector& c, std::string_view path) {
    return c.GetContextPath(korvex::baselib::util::hash::HashStr(path), path);
  }

  // The one pack sent by the last Process, or null.
  std::shared_ptr<pack::TagCountPack> Sent() {
    // Taking empties the sink, so a later call sees only what was sent since.
    auto sent = sink_.Take();
    if (sent.empty()) return nullptr;
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].route, RecordingSink::Route::kHide);
    EXPECT_TRUE(sent[0].flush);
    return std::dynamic_pointer_cast<pack::TagCountPack>(sent[0].pack);
  }

  static std::shared_ptr<value::ListValue> List(const pack::TagCountPack& p, std::string_view k) {
    auto l = std::dynamic_pointer_cast<value::ListValue>(p.Data.Get(k));
    // A missing list is reported here without ending the test. Longs and Texts then return an
    // empty vector, because their loops test the pointer first.
    EXPECT_NE(l, nullptr) << k;
    return l;
  }
  static std::vector<int64_t> Longs(const pack::TagCountPack& p, std::string_view k) {
    std::vector<int64_t> out;
    auto l = List(p, k);
    for (int64_t i = 0; l && i < l->Size(); ++i) {
      out.push_back(std::dynamic_pointer_cast<value::DecimalValue>(l->Get(i))->Val);
    }
    return out;
  }
  static std::vector<std::string> Texts(const pack::TagCountPack& p, std::string_view k) {
    std::vector<std::string> out;
    auto l = List(p, k);
    for (int64_t i = 0; l && i < l->Size(); ++i) {
      out.push_back(std::dynamic_pointer_cast<value::TextValue>(l->Get(i))->Val);
    }
    return out;
  }

  korvex::test::support::FakeClock* clock_ = nullptr;
  RecordingSink sink_;
};

struct ParseCase {
  const char* path;
  const char* ctx;
};

TEST_F(AppCtxTest, ParsersGiveTheContextOfAPath) {
  struct Config {
    const char* conf;
    const char* parser;
    std::vector<ParseCase> cases;
  };
  // The prefix entries are tried in their listed order: "/static/img.png" meets /static before the
  // shorter /s, while "/stat" fits only /s. The repeated "/api/users/7" checks that a remembered
  // answer equals the first one. The unknown parser name "other" falls back to the default parser.
  const Config configs[] = {
      {"",
       "default",
       {{"/shop/cart/add", "/shop"},
        {"/shop/", "/shop"},
        {"/shop", "/shop"},
        {"/", "/"},
        {"//x", "//x"},
        {"", ""}}},
      {"app_context_path_depth=2\n",
       "default",
       {{"/shop/cart/add", "/shop/cart"}, {"/shop", "/shop"}, {"/shop//x", "/shop//x"}}},
      {"app_context_path_set=shop@/shop, /admin\n",
       "default",
       {{"/shop/x", "shop"}, {"/admin/y", "/admin"}, {"/other", ""}}},
      {"app_context_parser=match\napp_context_path_set=/login, home@/\n",
       "match",
       {{"/login", "/login"}, {"/", "home"}, {"/login/x", ""}}},
      {"app_context_parser=prefix\napp_context_path_set=api@/api/, /static, first@/s\n",
       "prefix",
       {{"/api/users/7", "api"},
        {"/static/img.png", "/static"},
        {"/stat", "first"},
        {"/x", ""},
        {"/api/users/7", "api"}}},
      {"app_context_parser=other\n", "default", {{"/a/b", "/a"}}},
  };
  for (const Config& c : configs) {
    SCOPED_TRACE(c.conf);
    Load((std::string("app_context_enabled=true\n") + c.conf).c_str());
    // A new collector for each configuration, so the parser comes from the constructor's selection
    // and nothing is remembered from the case before.
    AppCtxStatCollector collector(sink_);
    EXPECT_EQ(collector.ParserName(), c.parser);
    for (const ParseCase& p : c.cases) {
      EXPECT_EQ(Ctx(collector, p.path), p.ctx) << p.path;
    }
  }
}

TEST_F(AppCtxTest, PrefixAnswersOfEqualHashAreNotShared) {
  Load("app_context_enabled=true\napp_context_parser=prefix\napp_context_path_set=a@/a\n");
  AppCtxStatCollector c(sink_);
  // All three calls use hash 7 for two different paths. If answers were found by hash alone,
  // "/b/1" would get "a" from the first call, or the last call would get the empty answer of the
  // second.
  EXPECT_EQ(c.GetContextPath(7, "/a/1"), "a");
  EXPECT_EQ(c.GetContextPath(7, "/b/1"), "");
  EXPECT_EQ(c.GetContextPath(7, "/a/1"), "a");
}

TEST_F(AppCtxTest, ParserChangesWithNameOrResetAndRereadsItsSet) {
  Load("app_context_enabled=true\napp_context_parser=match\napp_context_path_set=/a\n");
  AppCtxStatCollector c(sink_);
  EXPECT_EQ(Ctx(c, "/a"), "/a");
  Reload("app_context_enabled=true\napp_context_parser=match\napp_context_path_set=/b\n");
  // This collector is not the registered singleton, so the test calls Run itself. Name and reset
  // number are unchanged here, so the same parser stays and only rereads its set.
  c.Run();
  EXPECT_EQ(Ctx(c, "/a"), "");
  EXPECT_EQ(Ctx(c, "/b"), "/b");
  Reload("app_context_enabled=true\napp_context_parser=prefix\napp_context_path_set=/b\n");
  // Now the name differs, so a new parser replaces the old one and "/b/c" matches by its
  // beginning.
  c.Run();
  EXPECT_EQ(c.ParserName(), "prefix");
  EXPECT_EQ(Ctx(c, "/b/c"), "/b");
  Reload("app_context_enabled=false\napp_context_parser=match\n");
  c.Run();
  EXPECT_EQ(c.ParserName(), "prefix");  // switched off: left as it is
  EXPECT_EQ(Ctx(c, "/b/c"), "");
}

TEST_F(AppCtxTest, CountsApdexClassesAndErrors) {
  Load("app_context_enabled=true\napdex_time=100\n");
  AppCtxStatCollector c(sink_);
  // The limit is 100 ms, so 100 and 0 are satisfied, 400 is tolerated and 401 lies beyond four
  // times the limit. The 5 ms transaction failed and joins neither class, yet its time is in the
  // sum: 100 + 400 + 401 + 5 + 0 = 906.
  for (const TxRecord& r : {Tx(100), Tx(400), Tx(401), Tx(5, 77), Tx(0)}) c.EndTx("/a", r);
  // Trimmed to an empty context and dropped, which is why the count below stays at 5.
  c.EndTx("  ", Tx(1));
  clock_->Advance(5000);
  c.Process(kStart + 5000);
  const auto p = Sent();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Longs(*p, "tx_count"), std::vector<int64_t>{5});
  EXPECT_EQ(Longs(*p, "tx_error"), std::vector<int64_t>{1});
  EXPECT_EQ(Longs(*p, "tx_time_sum"), std::vector<int64_t>{906});
  EXPECT_EQ(Longs(*p, "tx_satisfied"), std::vector<int64_t>{2});
  EXPECT_EQ(Longs(*p, "tx_tolerated"), std::vector<int64_t>{1});
}

TEST_F(AppCtxTest, PackOfACycle) {
  Load("app_context_enabled=true\n");
  AppCtxStatCollector c(sink_);
  for (int i = 0; i < 10; ++i) c.EndTx("/shop", Tx(10));
  c.EndTx("/admin", Tx(3000, 1));
  clock_->Advance(5000);
  c.Process(kStart + 5000);
  const auto p = Sent();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Category, "app_context_stat");
  EXPECT_EQ(p->Time, kStart + 5000);
  std::vector<std::string> tags;
  for (auto k = p->Tags.Keys(); k.HasMoreElements();) tags.push_back(k.NextString());
  // Both vectors are compared in order, so moving a tag or field in the collector fails this test
  // even if the values stay right.
  EXPECT_EQ(tags,
            (std::vector<std::string>{"oname", "ip", "public_ip", "oid", "parser", "!rectype"}));
  EXPECT_EQ(p->GetTag("parser"), "default");
  EXPECT_EQ(p->Tags.GetLong("!rectype"), 2);
  std::vector<std::string> fields;
  for (auto k = p->Data.Keys(); k.HasMoreElements();) fields.push_back(k.NextString());
  EXPECT_EQ(fields,
            (std::vector<std::string>{"@id", "path", "active_tx_count", "active_tx_0",
                                      "active_tx_3", "active_tx_8", "tps", "tx_count", "tx_error",
                                      "tx_time_sum", "tx_tolerated", "tx_satisfied"}));
  EXPECT_EQ(Texts(*p, "path"), (std::vector<std::string>{"/shop", "/admin"}));
  EXPECT_EQ(Longs(*p, "@id"),
            (std::vector<int64_t>{korvex::baselib::util::hash::HashStr("/shop"),
                                  korvex::baselib::util::hash::HashStr("/admin")}));
  EXPECT_EQ(Longs(*p, "active_tx_8"), (std::vector<int64_t>{0, 0}));
  // The interval is 5 seconds: 10 / 5 = 2.0 for /shop and 1 / 5 = 0.2 for /admin.
  auto tps = List(*p, "tps");
  ASSERT_EQ(tps->Size(), 2);
  EXPECT_FLOAT_EQ(std::dynamic_pointer_cast<value::FloatValue>(tps->Get(0))->Val, 2.0f);
  EXPECT_FLOAT_EQ(std::dynamic_pointer_cast<value::FloatValue>(tps->Get(1))->Val, 0.2f);

  // Counters start again from zero: nothing to send in the next cycle.
  clock_->Advance(5000);
  c.Process(kStart + 10000);
  EXPECT_EQ(Sent(), nullptr);
}

TEST_F(AppCtxTest, SecondProcessWithinASecondSendsNothingAndRestartsTheInterval) {
  Load("app_context_enabled=true\n");
  AppCtxStatCollector c(sink_);
  c.EndTx("/a", Tx(1));
  clock_->Advance(5000);
  c.Process(0);
  ASSERT_NE(Sent(), nullptr);
  for (int i = 0; i < 8; ++i) c.EndTx("/a", Tx(1));
  clock_->Advance(1000);
  // Exactly 1.0 second has passed, and the collector needs more than that.
  c.Process(0);
  EXPECT_EQ(Sent(), nullptr);  // counters kept
  clock_->Advance(4000);
  c.Process(0);
  const auto p = Sent();
  ASSERT_NE(p, nullptr);
  // The 8 kept transactions are divided by the 4 seconds since the skipped call, giving 2.0. Over
  // the whole 5 seconds it would be 1.6.
  EXPECT_FLOAT_EQ(std::dynamic_pointer_cast<value::FloatValue>(List(*p, "tps")->Get(0))->Val, 2.0f);
}

TEST_F(AppCtxTest, PathSetChoosesTheRowsAndEveryCounterIsCleared) {
  Load("app_context_enabled=true\napp_context_path_set=admin@/admin, /shop, bad@\n");
  AppCtxStatCollector c(sink_);
  c.EndTx("/other", Tx(1));  // counted but not in the set
  clock_->Advance(2000);
  c.Process(0);
  EXPECT_EQ(Sent(), nullptr);  // no row: counters kept
  c.EndTx("/shop", Tx(1));
  // The entry admin@/admin is looked up by the name before the @, so the count must be under
  // "admin" and not "/admin".
  c.EndTx("admin", Tx(1));
  clock_->Advance(2000);
  c.Process(0);
  auto p = Sent();
  ASSERT_NE(p, nullptr);
  // The rows come in the order of the set, although /shop was counted first.
  EXPECT_EQ(Texts(*p, "path"), (std::vector<std::string>{"admin", "/shop"}));
  c.EndTx("/shop", Tx(1));
  clock_->Advance(2000);
  c.Process(0);
  p = Sent();
  ASSERT_NE(p, nullptr);
  // A count of 1 and not 2 shows that the previous pack reset /shop.
  EXPECT_EQ(Longs(*p, "tx_count"), std::vector<int64_t>{1});
  c.EndTx("/other", Tx(1));
  clock_->Advance(2000);
  c.Process(0);
  EXPECT_EQ(Sent(), nullptr);  // /other was cleared with the rest; alone it gives no row
}

TEST_F(AppCtxTest, TableIsBounded) {
  Load("app_context_enabled=true\n");
  AppCtxStatCollector c(sink_);
  // The bound is inclusive, which makes 1001 contexts, one more than the table takes. The last
  // one, /c1000, is refused.
  for (int64_t i = 0; i <= AppCtxStatCollector::MAX_CONTEXTS; ++i) {
    c.EndTx("/c" + std::to_string(i), Tx(1));
  }
  c.EndTx("/c0", Tx(1));  // known contexts still count
  clock_->Advance(2000);
  c.Process(0);
  const auto p = Sent();
  ASSERT_NE(p, nullptr);
  const auto counts = Longs(*p, "tx_count");
  // Ends the test on a wrong size, since the first element is read next. That element is /c0, the
  // first context counted, with one transaction from the loop and one added after the table was
  // full.
  ASSERT_EQ(static_cast<int64_t>(counts.size()), AppCtxStatCollector::MAX_CONTEXTS);
  EXPECT_EQ(counts[0], 2);
}

}  // namespace
}  // namespace korvex::agent::appctx
