/*
 * Pins the wire bytes of a text pack, the order in which records are added, and the refusal of
 * bodies too short for what they claim. The layout cases use the same bytes as expected output and
 * as input of Read.
 */
#include "baselib/lang/pack/TextPack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/pack_testing.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
using packtest::Written;

TEST(TextPackTest, WritesAndReadsTheLayout) {
  struct Case {
    const char* name;
    std::vector<TextRec> recs;
    const char* body;
  } cases[] = {
      {"one record", {{1, -1, "abc"}}, "01 01 | 01 | FF FF FF FF | 03 61 62 63"},
      {"no records", {}, "00"},
      {"empty text and two records",
       {{TEXT_SQL, 0x01020304, ""}, {NAMESPACE, 5, "n"}},
       "01 02 | 02 01 02 03 04 00 | 42 00 00 00 05 01 6E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextPack p;
    p.AddTexts(c.recs);
    const std::vector<uint8_t> want = Hex(std::string(kZeroHeader) + c.body);
    io::DataOutputX out;
    p.Write(out);
    EXPECT_EQ(ToHex(out.ToByteArray()), ToHex(want));

    TextPack back;
    // Read has to replace this record; were it to append, the size check below would fail.
    back.AddText({9, 9, "stale"});
    io::DataInputX in(want);
    back.Read(in);
    ASSERT_EQ(back.records.size(), c.recs.size());
    for (size_t i = 0; i < c.recs.size(); i++) {
      EXPECT_EQ(back.records[i].Div, c.recs[i].Div);
      EXPECT_EQ(back.records[i].Hash, c.recs[i].Hash);
      EXPECT_EQ(back.records[i].Text, c.recs[i].Text);
    }
  }
}

TEST(TextPackTest, AddTexts) {
  TextPack p;
  // The first two AddTexts calls meet an empty pack and take the move path; the last one appends
  // behind a and b.
  p.AddTexts({});
  EXPECT_TRUE(p.records.empty());
  p.AddTexts({{1, 1, "a"}});
  p.AddText({2, 2, "b"});
  p.AddTexts({{3, 3, "c"}, {4, 4, "d"}});
  std::string texts;
  for (const TextRec& r : p.records) texts += r.Text;
  EXPECT_EQ(texts, "abcd");
}

// A forged count is refused before anything is read for it; a text cut short fails too.
TEST(TextPackTest, ReadRefusesCountsBeyondTheBytes) {
  // The first body claims 2147483647 records. The second claims 2, at least 12 bytes, with 7 left.
  // The third passes the count check, as one record needs 6, but its text says 5 bytes and has 1.
  // The last count is -1.
  const char* cases[] = {
      "04 7F FF FF FF | 01 00 00 00 01 01 61",
      "01 02 | 01 00 00 00 01 01 61",
      "01 01 | 01 00 00 00 01 05 61",
      "01 FF",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    TextPack p;
    const auto bytes = Hex(std::string(kZeroHeader) + body);
    io::DataInputX in(bytes);
    EXPECT_THROW(p.Read(in), korvex::Error);
  }
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
