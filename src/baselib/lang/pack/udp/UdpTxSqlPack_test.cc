/*
 * Checks the database packs: connection, statement, statement with parameters, and result set. The
 * first test writes each pack at versions on both sides of the layout changes, compares the bytes
 * and reads them back through the factory. The other two set Ver and the texts directly and call
 * Process, since masking passwords and marking long statements happen there and not in the byte
 * layout. Which band the version falls in decides the expected text, so a change to the bands
 * shows up in all three tests.
 */
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/lang/pack/udp/UdpTxDbcPack.h"
#include "baselib/lang/pack/udp/UdpTxResultSetPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlParamPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "baselib/lang/pack/udp/udp_testing.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack::udp {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using namespace udptest;

// Dbc d, Sql s, Param p, the error group t, m, k, Fetch 12.
constexpr char kDbc[] = "00 01 64 |";
constexpr char kSql[] = "00 01 73 |";
constexpr char kParam[] = "00 01 70 |";
constexpr char kSqlErrors[] = "00 01 74 | 00 01 6D | 00 01 6B |";
// Fetch is sent as decimal text, so 12 is two characters after a length of 2.
constexpr char kFetch[] = "00 02 31 32 |";

// One filler serves packs with different fields: a requires test on a member that T lacks is false
// and its line is dropped, as with Param in UdpTxSqlPack or the error group in UdpTxResultSetPack.
template <class T>
void FillDb(T& p) {
  FillHeader(p);
  p.Dbc = "d";
  if constexpr (requires { p.Sql; }) p.Sql = "s";
  if constexpr (requires { p.Param; }) p.Param = "p";
  if constexpr (requires { p.Fetch; }) p.Fetch = 12;
  // ErrorType stands for the whole group, as ErrorFields brings the three texts together.
  if constexpr (requires { p.ErrorType; }) {
    p.ErrorType = "t";
    p.ErrorMessage = "m";
    p.Stack = "k";
  }
}

// Writes the filled pack at the version, compares with the layout, reads it back through the
// factory and compares the fields written.
template <class T>
void Check(int32_t ver, const std::string& body, bool errors, bool fetch) {
  SCOPED_TRACE(ver);
  const std::vector<uint8_t> want = Hex(HeadFor(ver) + body);
  T p;
  p.Ver = ver;
  // All fields are filled even when the version doesn't carry them, so errors and fetch tell what
  // the reader should find, not what was set.
  FillDb(p);
  EXPECT_EQ(ToHex(Written(p)), ToHex(want));
  std::unique_ptr<UdpPack> got = ToPack(T::kType, ver, want);
  auto& back = static_cast<T&>(*got);
  EXPECT_EQ(back.Dbc, "d");
  if constexpr (requires { back.Sql; }) {
    EXPECT_EQ(back.Sql, "s");
  }
  if constexpr (requires { back.Fetch; }) {
    EXPECT_EQ(back.Fetch, fetch ? 12 : 0);
  }
  if constexpr (requires { back.ErrorType; }) {
    EXPECT_EQ(back.ErrorType, errors ? "t" : "");
    EXPECT_EQ(back.Stack, errors ? "k" : "");
  }
  ClosePack(std::move(got));
}

TEST(UdpDbPacksTest, BodiesByVersion) {
  const std::string dbc = kDbc;
  const std::string sql = dbc + kSql;
  // 20101 and 20102 stand around the version that adds Fetch to the statement pack, 10104 and
  // 10105 around the one that adds the error group.
  struct Case {
    int32_t ver;
    bool dbc_errors, sql_errors, fetch;
  } cases[] = {
      {50100, true, true, false},  {45000, false, false, false}, {35000, true, true, false},
      {30100, true, true, false},  {25000, false, false, true},  {20101, false, false, false},
      {20102, false, false, true}, {10104, false, false, false}, {10105, true, true, false},
  };
  for (const Case& c : cases) {
    Check<UdpTxDbcPack>(c.ver, c.dbc_errors ? dbc + kSqlErrors : dbc, c.dbc_errors, false);
    Check<UdpTxSqlPack>(c.ver, sql + (c.sql_errors ? kSqlErrors : "") + (c.fetch ? kFetch : ""),
                        c.sql_errors, c.fetch);
    // These two packs have the same body in every band, so their flags are fixed and don't come
    // from the case.
    Check<UdpTxSqlParamPack>(c.ver, sql + kParam + kSqlErrors, true, false);
    Check<UdpTxResultSetPack>(c.ver, sql + kFetch, false, true);
  }
}

// Bands 1 and 5 rebuild the pairs (blanks around them go); every band masks the passwords.
TEST(UdpDbPacksTest, PasswordsAreMaskedInEveryBand) {
  // The key is matched whole and without regard to case: pAsSwD is masked, mypassword and
  // password_hint are not. The value is masked to its end, so "p=q" and, between semicolons, "b c"
  // each become one #, while an empty password stays empty. In an address the part between the
  // user's colon and the @ is masked. A rebuilt text gives a repeated name its last value in both
  // places, so "u=1 u=2" becomes "u=2 u=2".
  struct Case {
    const char* dbc;
    const char* rebuilt;  // bands 1 and 5
    const char* kept;     // bands 2 to 4
  } cases[] = {
      {"user=a password=b", "user=a password=#", "user=a password=#"},
      {"user=a;password=b", "user=a;password=#", "user=a;password=#"},
      {"password=b;user=a", "password=#;user=a", "password=#;user=a"},
      {"user = a ; password = b c", "user=a;password=#", "user = a ; password = #"},
      {"Password=x", "Password=#", "Password=#"},
      {"PWD=x;Server=h", "PWD=#;Server=h", "PWD=#;Server=h"},
      {"Port=1 pAsSwD=z", "Port=1 pAsSwD=#", "Port=1 pAsSwD=#"},
      {"Data Source=h;Passwd=p=q", "Data Source=h;Passwd=#", "Data Source=h;Passwd=#"},
      {"password=", "password=", "password="},
      {"mypassword=x password_hint=y", "mypassword=x password_hint=y",
       "mypassword=x password_hint=y"},
      {"u=1 u=2", "u=2 u=2", "u=1 u=2"},
      {"host=h bare word", "host=h bare word", "host=h bare word"},
      {"mysql://root:secret@db:3306/shop", "mysql://root:#@db:3306/shop",
       "mysql://root:#@db:3306/shop"},
      {"postgres://user@db/x", "postgres://user@db/x", "postgres://user@db/x"},
      {"jdbc:postgresql://db/shop?user=a&password=s&ssl=true",
       "jdbc:postgresql://db/shop?user=a&password=#&ssl=true",
       "jdbc:postgresql://db/shop?user=a&password=#&ssl=true"},
      {"redis://:pw@h:6379 mongodb://u:p@h/db", "redis://:#@h:6379 mongodb://u:#@h/db",
       "redis://:#@h:6379 mongodb://u:#@h/db"},
  };
  for (int32_t ver : {50100, 45000, 35000, 25000, 10105}) {
    const int band = Band(ver);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(ver) + " " + c.dbc);
      // Only the rebuilding differs by band; the three packs below must agree on the result for
      // the same connection text.
      const std::string want = band == 1 || band == 5 ? c.rebuilt : c.kept;
      UdpTxDbcPack dbc;
      dbc.Ver = ver;
      dbc.Dbc = c.dbc;
      dbc.Process();
      EXPECT_EQ(dbc.Dbc, want);
      UdpTxSqlPack sql;
      sql.Ver = ver;
      sql.Dbc = c.dbc;
      sql.Process();
      EXPECT_EQ(sql.Dbc, want);
      UdpTxSqlParamPack param;
      param.Ver = ver;
      param.Dbc = c.dbc;
      param.Process();
      EXPECT_EQ(param.Dbc, want);
    }
  }
  UdpTxResultSetPack rs;
  rs.Dbc = "password=x";
  rs.Process();
  // Its connection text becomes a text of the collector's too: never with the password.
  EXPECT_EQ(rs.Dbc, "password=#");
}

TEST(UdpDbPacksTest, LongQueriesAreMarkedInBandsOneAndFive) {
  const std::string mark = "[QUERY TOO LONG]\r\n";
  // The limit itself counts as too long: 32767 bytes pass and 32768 are marked. 30100, 45000 and
  // 25000 show that the other bands leave even 40000 bytes unmarked.
  struct Case {
    int32_t ver;
    size_t size;
    bool marked;
  } cases[] = {{50100, 32767, false}, {50100, 32768, true},  {50100, 40000, true},
               {10105, 32768, true},  {30100, 40000, false}, {45000, 40000, false},
               {25000, 40000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ver) + " " + std::to_string(c.size));
    const std::string stmt(c.size, 'q');
    UdpTxSqlPack sql;
    sql.Ver = c.ver;
    sql.Sql = stmt;
    sql.Dbc = "a=1;password=x";
    sql.Process();
    // The mark goes in front and nothing is cut, so 40000 bytes become 40018.
    EXPECT_EQ(sql.Sql, c.marked ? mark + stmt : stmt);
    EXPECT_EQ(sql.Dbc, "a=1;password=#");
    UdpTxSqlParamPack param;
    param.Ver = c.ver;
    param.Sql = stmt;
    param.Process();
    EXPECT_EQ(param.Sql, c.marked ? mark + stmt : stmt);
  }
  // The result set pack's Process masks Dbc but doesn't mark Sql, so the size stays the same.
  UdpTxResultSetPack rs;
  rs.Sql = std::string(40000, 'q');
  rs.Process();
  EXPECT_EQ(rs.Sql.size(), 40000u);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::udp
