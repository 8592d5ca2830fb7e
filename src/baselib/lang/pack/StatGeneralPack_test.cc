/*
 * Checks the general statistics pack against literal wire bytes, and checks when its table moves
 * between bytes and columns. Most inputs are a zero header followed by a hand-written body; ReadAs
 * parses such a body and confirms nothing is left over. The pack's text form serves as a window on
 * its state, since it shows decoded columns and held bytes separately. Further tests cover
 * malformed tables, the size limit, row iteration and sorting by one or two keys.
 */
#include "baselib/lang/pack/StatGeneralPack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/lang/pack/pack_testing.h"
#include "baselib/util/list/DoubleList.h"
#include "baselib/util/list/IntList.h"
#include "baselib/util/list/LongList.h"
#include "baselib/util/list/StringList.h"
#include "baselib/util/list/list.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
using packtest::Written;

// The table of one IntList column "c" holding 5 and 7.
constexpr const char* kTable = "00 01 | 01 63 | 01 | 00 00 02 | 01 05 | 01 07";

std::shared_ptr<list::IntList> Ints(std::initializer_list<int64_t> values) {
  auto l = std::make_shared<list::IntList>();
  for (int64_t v : values) l->AddInt(v);
  return l;
}

std::shared_ptr<list::StringList> Texts(std::initializer_list<const char*> values) {
  auto l = std::make_shared<list::StringList>();
  for (const char* v : values) l->AddString(v);
  return l;
}

// The type has to match the body, because it decides whether Read expects the trailing start blob.
std::unique_ptr<StatGeneralPack> ReadAs(int16_t type, const std::vector<uint8_t>& body) {
  auto p = NewStatGeneralPackType(type);
  io::DataInputX in(body);
  p->Read(in);
  EXPECT_EQ(in.Available(), 0);
  return p;
}

TEST(StatGeneralPackTest, WritesTheLayout) {
  StatGeneralPack empty;
  // An empty Id is 00 and an empty table is the length 00 00 00 alone, with no column count behind
  // it.
  EXPECT_EQ(ToHex(Written(empty)), ToHex(Hex(std::string(kZeroHeader) + "00 | 00 00 00")));

  auto minute = NewStatGeneralPackType(PACK_STAT_GENERAL_1);
  // The blob 01 00 is one byte long and holds the decimal 0.
  EXPECT_EQ(ToHex(Written(*minute)),
            ToHex(Hex(std::string(kZeroHeader) + "00 | 00 00 00 | 01 00")));
  minute->DataStartTime = 1765650000000;
  minute->Id = "ip";
  // The blob is 9 bytes: the decimal's length byte 08 and an eight-byte value.
  EXPECT_EQ(ToHex(Written(*minute)),
            ToHex(Hex(std::string(kZeroHeader) + "02 69 70 | 00 00 00 | 09 08 0000019B18F0E880")));

  StatGeneralPack one;
  one.Put("c", Ints({5, 7}));
  // 0C is 12: column count 2, name 2, type 1, element count 3, and two bytes for each of the
  // values 5 and 7.
  EXPECT_EQ(ToHex(Written(one)),
            ToHex(Hex(std::string(kZeroHeader) + "00 | 00 00 0C | " + kTable)));
  // The first write froze the table: a column put afterwards is not sent.
  one.Put("d", Ints({1}));
  EXPECT_EQ(ToHex(Written(one)),
            ToHex(Hex(std::string(kZeroHeader) + "00 | 00 00 0C | " + kTable)));
}

// One column of each of four kinds goes through the bytes and the factory. The values would not
// survive a wrong type code: 1 << 40 needs a long and 0.5 a double.
TEST(StatGeneralPackTest, EveryColumnKindAndTheFactory) {
  auto made = CreatePack(PACK_STAT_GENERAL);
  ASSERT_NE(made, nullptr);
  auto& p = static_cast<StatGeneralPack&>(*made);
  p.Id = "t";
  p.Put("i", Ints({-1}));
  auto l = std::make_shared<list::LongList>();
  l->AddLong(1LL << 40);
  p.Put("l", l);
  auto d = std::make_shared<list::DoubleList>();
  d->AddDouble(0.5);
  p.Put("d", d);
  p.Put("s", Texts({"x"}));
  std::unique_ptr<Pack> back = ToPack(ToBytesPack(p));
  auto& r = static_cast<StatGeneralPack&>(*back);
  EXPECT_EQ(r.Id, "t");
  EXPECT_EQ(r.Get("i")->GetType(), list::ANYLIST_INT);
  EXPECT_EQ(r.Get("i")->GetInt(0), -1);
  EXPECT_EQ(r.Get("l")->GetLong(0), 1LL << 40);
  EXPECT_EQ(r.Get("d")->GetDouble(0), 0.5);
  EXPECT_EQ(r.Get("s")->GetString(0), "x");
  // The columns come back in the order they were put, not sorted by name.
  EXPECT_EQ(r.GetDataTable()->KeyArray(), (std::vector<std::string>{"i", "l", "d", "s"}));
  EXPECT_EQ(r.Get("none"), nullptr);
}

TEST(StatGeneralPackTest, ReadKeepsTheTableAsBytesUntilAColumnIsAsked) {
  const std::vector<uint8_t> body = Hex(std::string(kZeroHeader) + "00 | 00 00 0C | " + kTable);
  auto p = ReadAs(PACK_STAT_GENERAL, body);
  EXPECT_FALSE(p->IsEmpty());
  // No column is decoded yet, and all 12 table bytes are held.
  EXPECT_NE(p->ToString().find(",data= 0 ,length= 12 ,bytes= 12"), std::string::npos);
  // Re-sent unchanged: the same bytes, never decoded.
  EXPECT_EQ(ToHex(Written(*p)), ToHex(body));
  EXPECT_NE(p->ToString().find(",data= 0 "), std::string::npos);

  auto table = p->GetDataTable();
  EXPECT_EQ(table->Size(), 1);
  // Asking for the table moved it: one column in the map, no bytes left. IsEmpty must still be
  // false, now because of the map.
  EXPECT_NE(p->ToString().find(",data= 1 ,length= 0 ,bytes= 0"), std::string::npos);
  EXPECT_FALSE(p->IsEmpty());
  // Decoded columns are encoded again on the next write, to the same bytes.
  EXPECT_EQ(ToHex(Written(*p)), ToHex(body));

  // The blob has 4 bytes, but its decimal uses only three: length 02 and 01 2C, which is 300.
  auto minute =
      ReadAs(PACK_STAT_GENERAL_1, Hex(std::string(kZeroHeader) + "00 | 00 00 00 | 04 02 01 2C FF"));
  EXPECT_EQ(minute->DataStartTime, 300);  // what follows the decimal in the blob is ignored
  EXPECT_TRUE(minute->IsEmpty());
}

TEST(StatGeneralPackTest, UnknownTypeCodesDecodeAsTexts) {
  for (const char* type : {"00", "06", "FF"}) {
    SCOPED_TRACE(type);
    const std::string table = std::string("00 01 | 01 63 | ") + type + " | 00 00 01 | 01 61";
    // The table is 0A, or 10 bytes: count 2, name 2, type 1, element count 3 and the text "a" in
    // 2.
    auto p = ReadAs(PACK_STAT_GENERAL, Hex(std::string(kZeroHeader) + "00 | 00 00 0A | " + table));
    ASSERT_NE(p->Get("c"), nullptr);
    EXPECT_EQ(p->Get("c")->GetType(), list::ANYLIST_STRING);
    EXPECT_EQ(p->Get("c")->GetString(0), "a");
  }
}

TEST(StatGeneralPackTest, BadTablesRaise) {
  struct Case {
    const char* name;
    const char* after_header;
  } cases[] = {
      {"negative table byte count", "00 | 80 00 00"},
      {"table longer than the pack", "00 | 00 00 0D | 00 01 01 63 01 00 00 02 01 05 01 07"},
      {"one-minute pack without its start blob", nullptr},
  };
  // A null body selects the one-minute type and a body that stops after the empty table, where the
  // start blob should begin. The second case states 0D, 13 bytes, with only 12 present.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int16_t type = c.after_header != nullptr ? PACK_STAT_GENERAL : PACK_STAT_GENERAL_1;
    const std::string after = c.after_header != nullptr ? c.after_header : "00 | 00 00 00";
    const std::vector<uint8_t> bytes = Hex(std::string(kZeroHeader) + after);
    auto p = NewStatGeneralPackType(type);
    io::DataInputX in(bytes);
    EXPECT_THROW(p->Read(in), korvex::Error);
  }
  // A table whose column claims more elements than it holds fails when it is decoded.
  auto p = ReadAs(PACK_STAT_GENERAL,
                  Hex(std::string(kZeroHeader) + "00 | 00 00 09 | 00 01 01 63 01 7F FF FF 01"));
  // The column claims 7F FF FF, 8388607 elements, with one byte behind it. Read accepts this
  // because it only stores the 9 bytes; the error appears at the first decode.
  EXPECT_THROW(p->GetDataTable(), korvex::Error);
}

TEST(StatGeneralPackTest, TableSizeBoundary) {
  // Column count 2 + name 2 + type 1 + element count 3 + text length form 5 = 13 bytes around
  // the text.
  constexpr int64_t kFrame = 13;
  // A text of 8388594 characters plus the frame gives exactly 8388607 bytes, the largest length
  // allowed; one more character must throw.
  for (int64_t size : {StatGeneralPack::MAX_TABLE_BYTES, StatGeneralPack::MAX_TABLE_BYTES + 1}) {
    SCOPED_TRACE(size);
    StatGeneralPack p;
    auto s = std::make_shared<list::StringList>();
    s->AddString(std::string(static_cast<size_t>(size - kFrame), 'x'));
    p.Put("s", s);
    if (size <= StatGeneralPack::MAX_TABLE_BYTES) {
      const std::vector<uint8_t> bytes = Written(p);
      // Skips the 13 header bytes. What follows is the empty Id (00), the length 7F FF FF and the
      // high byte of the column count.
      EXPECT_EQ(ToHex(bytes.data() + 13, 5), "00 7F FF FF 00");
    } else {
      EXPECT_THROW(Written(p), korvex::Error);
    }
  }
}

TEST(StatGeneralPackTest, IterateVisitsTheRowsOfTheFirstColumn) {
  StatGeneralPack p;
  p.Put("a", Ints({1, 2, 3}));
  p.Put("b", Texts({"x", "y"}));
  std::vector<std::string> seen;
  p.Iterate([&](std::span<const std::string> names,
                std::span<const std::shared_ptr<list::AnyList>> lists, int64_t row) {
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "b");
    // Column "b" has two rows against three in "a", so the handler checks its size and shows "-"
    // for the missing one.
    seen.push_back(std::to_string(lists[0]->GetInt(row)) +
                   (row < lists[1]->Size() ? lists[1]->GetString(row) : "-"));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1x", "2y", "3-"}));

  // Without a first column there is no row count, and the handler is never called.
  StatGeneralPack empty;
  int calls = 0;
  empty.Iterate([&](auto, auto, int64_t) { calls++; });
  EXPECT_EQ(calls, 0);
}

TEST(StatGeneralPackTest, SortsByOneOrTwoKeys) {
  auto table = std::make_shared<DataTable>();
  (void)table->Put("count", Ints({3, 1, 3, 2}));
  (void)table->Put("name", Texts({"b", "z", "a", "y"}));
  // Joins count and name of each row, so a column reordered apart from the other would show up as
  // a wrong pair.
  auto rows = [](const std::shared_ptr<DataTable>& t) {
    std::string out;
    auto count = t->Get("count").Get();
    auto name = t->Get("name").Get();
    for (int64_t i = 0; i < count->Size(); i++) {
      out += std::to_string(count->GetInt(i)) + name->GetString(i) + " ";
    }
    return out;
  };
  const std::string by_count = rows(Sort(table, "count", true));
  EXPECT_EQ(by_count.substr(0, 6), "1z 2y ");  // the tie of the two 3s has no defined order
  // Each key has its own direction: counts fall from 3 to 1, while the two 3s are ordered by
  // rising name, a before b.
  EXPECT_EQ(rows(SortAnyList(table, "count", false, "name", true)), "3a 3b 2y 1z ");
  EXPECT_EQ(rows(SortAnyList(table, "count", true, "name", false)), "1z 2y 3b 3a ");
  EXPECT_EQ(rows(table), "3b 1z 3a 2y ");  // the input stays
  // These compare pointers: a missing key returns the very same table, not an equal copy.
  EXPECT_EQ(Sort(table, "absent", true), table);
  EXPECT_EQ(SortAnyList(table, "count", true, "absent", true), table);

  // The pack's own sort decodes held bytes first and replaces its table.
  StatGeneralPack p;
  p.Put("count", Ints({2, 1}));
  const std::vector<uint8_t> bytes = ToBytesPack(p);
  std::unique_ptr<Pack> back = ToPack(bytes);
  auto& r = static_cast<StatGeneralPack&>(*back);
  r.Sort("count", true);
  r.Sort("count", true);  // nothing held any more: sorts the columns
  EXPECT_EQ(r.Get("count")->GetInt(0), 1);
  // Both keys may name the same column; the second then has no ties left to break, and the first
  // decides the order.
  r.SortAnyList("count", false, "count", true);
  EXPECT_EQ(r.Get("count")->GetInt(0), 2);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
