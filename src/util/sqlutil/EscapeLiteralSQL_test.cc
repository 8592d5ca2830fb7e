/*
 * Checks EscapeLiteralSQL on three results: the statement text with its literals replaced, the
 * removed literals joined by commas, and a one-byte statement type. The table tests send each row
 * through Check and Scan. App type 3 treats double quotes and backslashes as plain text, while 4
 * and 21 give them a meaning, so the same bytes can have different expected results in two tables.
 * The last two tests compare no text: they scan bytes laid against an inaccessible page and check
 * that the results stay within a size bound.
 */
#include "util/sqlutil/EscapeLiteralSQL.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test/support/Fuzz.h"

namespace korvex::util::sqlutil {
namespace {

struct Out {
  std::string text;
  std::string params;
  uint8_t type;
};

// Out owns its strings, so the result may outlive both the scanner and sql. The NUL test relies on
// this when it passes a temporary string.
Out Scan(std::string_view sql, int16_t appType = 3, bool comments = false) {
  EscapeLiteralSQL e(sql);
  e.SetAppType(appType).SetIncludeComment(comments).Process();
  return {e.GetParsedSql(), e.GetParameter(), e.SqlType};
}

struct Case {
  const char* name;
  std::string sql;
  std::string text;
  std::string params;
  uint8_t type;
};

void Check(const Case& c, int16_t appType, bool comments = false) {
  // The EXPECT lines below are shared by all rows, so the trace is what tells which row failed.
  SCOPED_TRACE(c.name);
  const Out o = Scan(c.sql, appType, comments);
  EXPECT_EQ(o.text, c.text);
  EXPECT_EQ(o.params, c.params);
  EXPECT_EQ(o.type, c.type);
}

// A quoted literal keeps its quotes in the text and in the parameters: 'x''y' leaves '#' and
// yields 'x''y', while 10.5 leaves a bare #. A sign stays in the text, so -5 gives -# and the
// parameter 5. The type is the capital first letter of the first word for the four known
// statements, even after a literal, '*' for another word and 0 when there is no word.
TEST(EscapeLiteralSQLTest, StatementsOfOtherTypes) {
  const Case cases[] = {
      {"doubled quote and decimal", "SELECT a FROM t WHERE a = 'x''y' AND b = 10.5",
       "SELECT a FROM t WHERE a = '#' AND b = #", "'x''y',10.5", 'S'},
      {"values list", "insert into t values (1, 'a', 2.50)", "insert into t values (#, '#', #)",
       "1,'a',2.50", 'I'},
      {"sign and bind name", "update t set c1=-5 where id=:id", "update t set c1=-# where id=:id",
       "5", 'U'},
      {"comments dropped", "/* c */ DELETE FROM t -- note\nWHERE x=3", " DELETE FROM t WHERE x=#",
       "3", 'D'},
      {"other first word", "WITH x AS (SELECT 1) SELECT a FROM x",
       "WITH x AS (SELECT #) SELECT a FROM x", "1", '*'},
      {"exponent splits the number", "select 1e5 from t", "select #e# from t", "1,5", 'S'},
      {"division is no comment", "select a/b from t", "select a/b from t", "", 'S'},
      {"digits and blanks only", "12 34", "# #", "12,34", 0},
      {"underscore word", "_x", "_x", "", '*'},
      {"word after a literal", "'a' select", "'#' select", "'a'", 'S'},
      {"national string", "select N'abc' from t", "select N''#' from t", "abc'", 'S'},
      {"bind number keeps its dot", "select :1.5, :p from t", "select :1.5, :p from t", "", 'S'},
      {"question marks stay", "select * from t where a=? and b=?",
       "select * from t where a=? and b=?", "", 'S'},
      {"double quotes are text", "select \"col1\" from t", "select \"col1\" from t", "", 'S'},
      // The escaped quote closes the literal; the last quote opens one that runs to the end.
      {"backslash is a byte", "select 'a\\'b' x", "select '#'b'", "'a\\' x", 'S'},
      {"unterminated literal", "select 'abc", "select ", "'abc", 'S'},
      {"unterminated comment", "select /* abc", "select ", "", 'S'},
      {"line comment at the end", "select 1 -- x", "select # ", "1", 'S'},
      {"hyphen alone", "select a-1", "select a-#", "1", 'S'},
      {"star", "select 2*3", "select #*#", "2,3", 'S'},
      {"empty", "", "", "", 0},
  };
  for (const Case& c : cases) Check(c, 3);
}

// A double-quoted value is replaced together with its quotes, so "x y" becomes a bare # while a
// single-quoted one becomes '#'. A backslash outside a literal drops out of the text: a\nb,
// written with a real backslash, comes back as anb.
TEST(EscapeLiteralSQLTest, PhpQuotesAndEscapes) {
  const Case cases[] = {
      {"double-quoted value", "select * from t where a = \"x y\"", "select * from t where a = #",
       "\"x y\"", 'S'},
      {"doubled double quote closes and reopens", "select \"a\"\"b\"", "select ##", "\"a\",\"b\"",
       'S'},
      {"escaped single quote stays inside", "select 'a\\'b' x", "select '#' x", "'a\\'b'", 'S'},
      {"escaped double quote inside", "select \"a\\\"b\"", "select #", "\"a\\\"b\"", 'S'},
      {"backslash opens a literal", "select \\'abc'", "select '#'", "'abc'", 'S'},
      {"backslash before another byte", "select a\\nb", "select anb", "", 'S'},
      {"backslash at the end", "select \\", "select ", "", 'S'},
      {"word then double quote", "select x\"1\"", "select x\"#", "1\"", 'S'},
  };
  // Both app types must give the same results, so one table serves them; the outer trace adds the
  // type to the row's name.
  for (int16_t type : {4, 21}) {
    SCOPED_TRACE(type);
    for (const Case& c : cases) Check(c, type);
  }
}

// Digits and quotes inside a comment are copied, not replaced, and yield no parameter. The type
// still comes from the first word outside the comments, so the first row gives 'D' and a statement
// that is just a comment gives 0.
TEST(EscapeLiteralSQLTest, CommentsIncludedStayByteForByte) {
  const Case cases[] = {
      {"block and line", "/* c */ DELETE FROM t -- note\nWHERE x=3",
       "/* c */ DELETE FROM t -- note\nWHERE x=#", "3", 'D'},
      {"digits inside comments", "select /* 1 'a' */ 2", "select /* 1 'a' */ #", "2", 'S'},
      {"open comment", "-- only", "-- only", "", 0},
  };
  for (const Case& c : cases) Check(c, 3, true);
}

TEST(EscapeLiteralSQLTest, Substitutes) {
  EscapeLiteralSQL e("select 'a', 1");
  // String mode puts quotes around the substitute of a number too, so 1 becomes '?' just as 'a'
  // does.
  e.SetAppType(3).Setsubstitute("?").SetSubstituteStringMode(true).Process();
  EXPECT_EQ(e.GetParsedSql(), "select '?', '?'");
  EscapeLiteralSQL f("select 'a', 1");
  // Switching the mode off again before Process() brings back the bare substitute for numbers,
  // here the default #.
  f.SetAppType(3).SetSubstituteStringMode(true).SetSubstituteStringMode(false).Process();
  EXPECT_EQ(f.GetParsedSql(), "select '#', #");
}

// The strings are built with explicit lengths because a construction from a plain literal would
// end at the NUL. The first is 4 bytes long and loses just its backslash, which leaves 3.
TEST(EscapeLiteralSQLTest, NulAsNextByteCountsAsNone) {
  // The NUL after the backslash is not consumed: it reaches the text as an ordinary byte.
  const std::string sql("a\\\0b", 4);
  const Out o = Scan(sql, 4);
  EXPECT_EQ(o.text, std::string("a\0b", 3));
  // A NUL after the first hyphen: no line comment.
  const Out p = Scan(std::string("a-\0-b", 5), 3);
  EXPECT_EQ(p.text, std::string("a-\0-b", 5));
}

// Bytes placed right before an inaccessible page: a read past the end faults even without a
// sanitizer.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::string_view bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the length up to whole pages and adds one for the guard. With 4096-byte pages, 5
    // bytes map 8192 and 0 bytes map the guard page alone.
    size_ = (bytes.size() + page - 1) / page * page + page;
    base_ = static_cast<char*>(
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) throw std::runtime_error("mmap");
    (void)mprotect(base_ + size_ - page, page, PROT_NONE);
    // The bytes end exactly where the guard page begins: 5 bytes in the example start at offset
    // 4091. Any slack lies in front of them, so a read before the start is not caught for such a
    // length.
    data_ = base_ + size_ - page - bytes.size();
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    len_ = bytes.size();
  }
  ~GuardedBytes() { munmap(base_, size_); }
  // Points into the mapping, so the view must not be used after this object is gone.
  std::string_view View() const { return {data_, len_}; }

 private:
  char* base_;
  char* data_;
  size_t size_;
  size_t len_;
};

void CheckBounded(std::string_view sql, int16_t type, bool comments) {
  // Declared before the scanner, so the mapping is released after it.
  GuardedBytes g(sql);
  EscapeLiteralSQL e(g.View());
  e.SetAppType(type).SetIncludeComment(comments).Process();
  // A byte yields at most a separator, itself and a substitute; a closing quote '#' and itself.
  ASSERT_LE(e.GetParsedSql().size(), 3 * sql.size());
  ASSERT_LE(e.GetParameter().size(), 2 * sql.size());
}

TEST(EscapeLiteralSQLTest, HostileStatementsStayInsideTheirBytes) {
  // Only the length of this string is used, as the size the repeated inputs have to reach.
  const std::string mib(1 << 20, 'x');
  std::vector<std::string> inputs = {
      "'",
      "\"",
      "\\",
      "-",
      "/",
      "/*",
      "--",
      "'\\",
      "\"\\",
      "a'",
      "1'",
      ":'",
      ":\"",
      "'abc''",
      "/* *",
      "x\\",
      "\xff\xfe'\xc3",
      std::string("'\0", 2),
      std::string("\\\0", 2),
  };
  // Repeats one unit until the input holds at least 1 MiB. A unit of 3 bytes does not divide
  // 1048576 evenly and ends at 1048578.
  for (const char* unit : {"'", "''", "\\'", "/*", "--", "1.", "\xc3(", "*/", "a'b"}) {
    std::string s;
    while (s.size() < mib.size()) s += unit;
    inputs.push_back(std::move(s));
  }
  // Two settings for each input: type 3 with comments dropped and type 4 with comments kept. The
  // random test also draws the other two pairings.
  for (const auto& in : inputs) {
    CheckBounded(in, 3, false);
    CheckBounded(in, 4, true);
  }
}

TEST(EscapeLiteralSQLTest, RandomStatementsStayInsideTheirBytes) {
  const std::vector<std::string> seeds = {
      "SELECT a FROM t WHERE a = 'x''y' AND b = 10.5",
      "insert into t values (1, 'a', 2.50)",
      "/* c */ DELETE FROM t -- note\nWHERE x=3",
      "select \"a\\\"b\", N'x', :p1 from t where c = -5e3",
  };
  const uint8_t special[] = {'\'', '"', '\\', '-', '/', '*', ':', '.', '\n', 0, 0xff};
  // A fixed seed makes the draws start the same way in each run; the time budget decides how many
  // of them are made.
  std::mt19937_64 rng(20261214);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::microseconds(static_cast<int64_t>(korvex::test::support::FuzzSeconds() * 1e6));
  int64_t runs = 0;
  // The clock is read after a batch of 256, so even a budget of zero runs one batch.
  do {
    for (int i = 0; i < 256; ++i, ++runs) {
      const std::string& seed = seeds[rng() % seeds.size()];
      const auto bytes = korvex::test::support::Mutate(
          std::vector<uint8_t>(seed.begin(), seed.end()), rng, special);
      const std::string in(bytes.begin(), bytes.end());
      CheckBounded(in, rng() % 2 ? 4 : 3, rng() % 2);
      // ASSERT_LE in CheckBounded leaves just that function. Without this check the loop would go
      // on with further inputs after a failure.
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "input of " << in.size() << " bytes";
        return;
      }
    }
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace korvex::util::sqlutil
