/*
 * Checks the caches and the reset rule against a sink that records the texts it is sent. A
 * statement normalised again shows up as a further recorded text, so the tests tell hits from
 * misses by counting texts and entries. Time and text_reset are passed in as plain numbers, so no
 * test here waits on a clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/trace/SqlTextReset.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/stringutil/stringutil.h"
#include "test/support/RecordingSink.h"
#include "test/support/TestLogHome.h"

namespace korvex::agent::trace {
namespace {

class SqlLiteralCachesTest : public ::testing::Test {
 protected:
  void SetUp() override { korvex::test::support::UseProgramLogHome(); }
  ParsedSql Escape(std::string_view sql) { return caches_.EscapeLiteral(sql, false, 3); }

  // Declared before caches_, which refers to it: members are built in this order and destroyed in
  // reverse.
  korvex::test::support::RecordingSink sink_;
  SqlLiteralCaches caches_{sink_};
};

TEST_F(SqlLiteralCachesTest, StatementSeenTwiceIsNormalisedAndSentOnce) {
  const ParsedSql first = Escape("select a from t where id = 5");
  const ParsedSql second = Escape("select a from t where id = 5");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.Type, 'S');
  EXPECT_EQ(first.Param, "5");
  EXPECT_EQ(first.Sql, korvex::baselib::util::hash::HashStr("select a from t where id = #"));
  // One text after two calls shows that the second was answered from the cache.
  ASSERT_EQ(sink_.Texts().size(), 1u);
  EXPECT_EQ(sink_.Texts()[0].kind, 2);
  EXPECT_EQ(sink_.Texts()[0].hash, first.Sql);
  EXPECT_EQ(sink_.Texts()[0].text, "select a from t where id = #");
  EXPECT_EQ(caches_.CheckedSize(), 1);
  EXPECT_EQ(caches_.NonLiteSize(), 0);
}

TEST_F(SqlLiteralCachesTest, StatementsOfEqualHashNeverShareAResult) {
  // "Aa" and "BB" have the same 31-hash, so these pairs share their cache key.
  namespace su = korvex::baselib::util::stringutil;
  // "Aa" gives 65 * 31 + 97 = 2112 and "BB" gives 66 * 31 + 66 = 2112. The same text around them
  // keeps the hashes of the whole statements equal.
  ASSERT_EQ(su::HashCode("select 'Aa'") & 0xffffffff, su::HashCode("select 'BB'") & 0xffffffff);
  ASSERT_EQ(su::HashCode("select Aa") & 0xffffffff, su::HashCode("select BB") & 0xffffffff);
  EXPECT_EQ(Escape("select 'Aa'").Param, "'Aa'");
  EXPECT_EQ(Escape("select 'BB'").Param, "'BB'");
  // The BB statement took over the shared key, so this call misses and normalises again.
  EXPECT_EQ(Escape("select 'Aa'").Param, "'Aa'");

  const ParsedSql aa = Escape("select Aa");
  const ParsedSql bb = Escape("select BB");
  EXPECT_EQ(aa.Sql, korvex::baselib::util::hash::HashStr("select Aa"));
  EXPECT_EQ(bb.Sql, korvex::baselib::util::hash::HashStr("select BB"));
}

TEST_F(SqlLiteralCachesTest, CachesKeepTheirBoundsAndTheOldestLeavesFirst) {
  // The literal sends these to the checked cache, where 1002 statements meet a bound of 1001 and
  // c0 has to leave.
  for (int i = 0; i < 1002; ++i) Escape("select c" + std::to_string(i) + " from t where a = 1");
  EXPECT_EQ(caches_.CheckedSize(), 1001);
  for (int i = 0; i < 10001; ++i) Escape("select c" + std::to_string(i) + " from t");
  EXPECT_EQ(caches_.NonLiteSize(), 10000);
  EXPECT_EQ(caches_.CheckedSize(), 1001);

  (void)sink_.TakeTexts();
  // The hits add no text, so the two texts recorded below belong to the two evicted statements, in
  // call order.
  Escape("select c1001 from t where a = 1");  // the newest with literals: still there
  Escape("select c0 from t where a = 1");     // evicted by the 1002nd
  Escape("select c10000 from t");
  Escape("select c0 from t");  // evicted by the 10001st
  ASSERT_EQ(sink_.Texts().size(), 2u);
  EXPECT_EQ(sink_.Texts()[0].text, "select c0 from t where a = #");
  EXPECT_EQ(sink_.Texts()[1].text, "select c0 from t");
}

TEST_F(SqlLiteralCachesTest, ResetNormalisesAndSendsAgain) {
  Escape("select 1");
  caches_.Reset();
  EXPECT_EQ(caches_.CheckedSize(), 0);
  // A hit here would leave the sink with one text; the second one proves the reset emptied the
  // cache.
  Escape("select 1");
  EXPECT_EQ(sink_.Texts().size(), 2u);
}

TEST_F(SqlLiteralCachesTest, LongStatementsAreNotStoredAndBytesStayBounded) {
  const std::string huge = "select '" + std::string(SqlLiteralCaches::MAX_CACHED_SQL, 'x') + "'";
  // The two extra characters are the quotes, which stay part of the literal. The statement itself
  // is nine characters over the limit.
  EXPECT_EQ(Escape(huge).Param.size(), SqlLiteralCaches::MAX_CACHED_SQL + 2);
  EXPECT_EQ(caches_.CheckedSize(), 0);

  // 100 statements of 200 KiB with a literal each, kept twice (as given and normalised): 2.5
  // times the byte budget. More only costs time: under ThreadSanitizer each byte is slow to scan.
  const std::string body(200 * 1024, 'y');
  for (int i = 0; i < 100; ++i) Escape("select '" + body + std::to_string(i) + "'");
  // An entry counts its statement and its literal, a little over 400 KiB together, so 16 MiB holds
  // at most 40 of them.
  EXPECT_LE(static_cast<size_t>(caches_.CheckedSize()) * 2 * body.size(),
            SqlLiteralCaches::MAX_CACHE_BYTES);
  EXPECT_GT(caches_.CheckedSize(), 0);
}

TEST_F(SqlLiteralCachesTest, HourlyResetClearsAtAnHourChangeOrATextResetChange) {
  const int64_t hour = 3600000;
  SqlTextReset reset(caches_, 100 * hour + 5, 0);
  struct Step {
    int64_t now;
    int32_t textReset;
    bool cleared;
  };
  // The steps stay in hour 100, enter hour 101, stay there, change text_reset alone, and then
  // repeat the new value, which must not clear a second time.
  const Step steps[] = {
      {100 * hour + 1000, 0, false}, {101 * hour, 0, true},       {101 * hour + 10, 0, false},
      {101 * hour + 20, 1, true},    {101 * hour + 30, 1, false},
  };
  for (const Step& s : steps) {
    Escape("select 7");
    ASSERT_EQ(caches_.CheckedSize(), 1);
    EXPECT_EQ(reset.Check(s.now, s.textReset), s.cleared) << s.now;
    EXPECT_EQ(caches_.CheckedSize(), s.cleared ? 0 : 1);
  }
}

}  // namespace
}  // namespace korvex::agent::trace
