// The record packs: StatServicePack, StatTransactionPack1, StatSqlPack, StatHttpcPack and
// StatErrorPack.
#include "baselib/lang/pack/StatRecordPack.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/pack/StatErrorPack.h"
#include "baselib/lang/pack/StatHttpcPack.h"
#include "baselib/lang/pack/StatServicePack.h"
#include "baselib/lang/pack/StatSqlPack.h"
#include "baselib/lang/pack/StatTransactionPack1.h"
#include "baselib/lang/pack/pack_testing.h"
#include "baselib/util/hmap/LongKeyLinkedMap.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
using packtest::Written;
namespace hmap = korvex::baselib::util::hmap;

// A pack whose records were never set keeps an empty blob, which goes out as the length byte 00.
// Setting zero records still encodes the int16 count, so the blob has two bytes and goes out as 02
// 00 00. Both end with the decimal RecordCount 0, a single 00.
TEST(StatRecordPackTest, EmptyAndZeroRecordForms) {
  struct Case {
    const char* name;
    std::unique_ptr<Pack> pack;
    const char* after_header;
  };
  std::vector<Case> cases;
  cases.push_back({"no records set", std::make_unique<StatSqlPack>(), "00 00"});
  // After the empty blob and the count come the transaction pack's own byte 0 and its decimal
  // Spec, here 0.
  cases.push_back({"no records set, transactions", std::make_unique<StatTransactionPack1>(),
                   "00 00 | 00 | 00"});
  auto zero = std::make_unique<StatHttpcPack>();
  zero->SetRecordsList({});
  cases.push_back({"zero records set", std::move(zero), "02 00 00 | 00"});
  auto service = std::make_unique<StatServicePack>();
  hmap::LongKeyLinkedMap<ServiceRec> none;
  auto values = none.Values();
  // With n at 0 the enumeration is never asked for an element. It has a name because SetRecords
  // takes it by non-const reference.
  service->SetRecords(0, values);
  cases.push_back({"zero service records", std::move(service), "02 00 00 | 00"});
  auto tx = std::make_unique<StatTransactionPack1>();
  // RecordCount is set without a block, since Write copies both fields and does not compare them.
  // The count 2 gives 01 02, then comes the byte 00, and Spec 300, which is 0x012C, gives 02 01
  // 2C.
  tx->RecordCount = 2;
  tx->Spec = 300;
  cases.push_back({"transaction tail", std::move(tx), "00 | 01 02 00 02 01 2C"});
  for (Case& c : cases) {
    // The cases share one expectation, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(Written(*c.pack)), ToHex(Hex(std::string(kZeroHeader) + c.after_header)));
  }
}

// Follows records from a linked table through the encoded block and the written pack to the
// decoded copies, checking that insertion order survives.
TEST(StatRecordPackTest, SqlRecordsFromTheTableInOrder) {
  hmap::LongKeyLinkedMap<SqlRec> table;
  for (int32_t i = 1; i <= 2; i++) {
    auto r = std::make_shared<SqlRec>();
    r->SetDbcSql(i, 10 * i);
    r->CountTotal = i;
    r->Service = 7;
    (void)table.Put(r->Key(), r);
  }
  StatSqlPack p;
  auto values = table.Values();
  p.SetRecords(table.Size(), values);
  EXPECT_EQ(p.RecordCount, 2);
  const char* rec1 = "00000001 0000000A 00 01 01 00 01 FF 00 00 00 00 00 00 00 01 07";
  const char* rec2 = "00000002 00000014 00 01 02 00 01 FF 00 00 00 00 00 00 00 01 07";
  EXPECT_EQ(ToHex(p.Records), ToHex(Hex(std::string("00 02 | ") + rec1 + " | " + rec2)));
  // The blob length 30 is hexadecimal: each record takes 23 bytes, so two of them and the two-byte
  // count make 48. The closing 01 02 is the decimal RecordCount.
  EXPECT_EQ(ToHex(Written(p)), ToHex(Hex(std::string(kZeroHeader) + "30 00 02 | " + rec1 + " | " +
                                         rec2 + " | 01 02")));

  std::unique_ptr<Pack> back = ToPack(ToBytesPack(p));
  auto records = static_cast<StatSqlPack&>(*back).GetRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.front()->Dbc, 1);
  EXPECT_EQ(records.back()->Sql, 20);
  EXPECT_EQ(records.back()->Service, 7);
}

TEST(StatRecordPackTest, ErrorRecords) {
  StatErrorPack p;
  // Five different values show up any swapped fields: the first two take four bytes each, the
  // third eight, and the last two are decimals with a length byte in front.
  const ErrorRec recs[] = {{1, 2, 3, 4, 5}};
  p.SetRecordsArray(recs);
  const char* rec = "00000001 00000002 0000000000000003 01 04 01 05";
  EXPECT_EQ(ToHex(p.Records), ToHex(Hex(std::string("00 01 | ") + rec)));
  std::unique_ptr<Pack> back = ToPack(ToBytesPack(p));
  const std::vector<ErrorRec> got = static_cast<StatErrorPack&>(*back).GetRecords();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SnapSeq, 3);
  EXPECT_EQ(got[0].Count, 5);

  // A damaged block fails the decode.
  static_cast<StatErrorPack&>(*back).Records.pop_back();
  // The lost byte is the 05 of the last decimal. Its length byte 01 is still there, so the read
  // runs out of data inside the record.
  EXPECT_THROW(static_cast<StatErrorPack&>(*back).GetRecords(), korvex::Error);
}

TEST(StatRecordPackTest, TransactionRecordsCarryThePacksVersion) {
  StatTransactionPack1 p;
  // Must come before SetRecordsList, which encodes the records at once with the Version the pack
  // has at that moment.
  p.Version = 2;
  auto r = std::make_shared<TransactionRec>();
  r->Hash = 5;
  r->Count = 1;
  r->ApdexSatisfied = 3;  // not in a version 2 record
  p.SetRecordsList({r});
  EXPECT_EQ(ToHex(p.Records),
            ToHex(Hex("00 01 | 00000005 02 01 01 00 00 00 00 00 00 00 00 00 00 00 | 00 00")));
  // Spec is not part of the record block, so it can still change after the records are encoded; it
  // is read only when the pack is written.
  p.Spec = -7;
  // Not built by the factory: read as the collector would.
  const std::vector<uint8_t> bytes = Written(p);
  io::DataInputX in(bytes);
  StatTransactionPack1 t;
  t.Read(in);
  // Nothing left over means that Read also took the byte 0 and Spec behind the record count.
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(t.Spec, -7);
  auto records = t.GetRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front()->Hash, 5);
  // The value 3 was never encoded, so the decoded record shows 0.
  EXPECT_EQ(records.front()->ApdexSatisfied, 0);
}

// StatServicePack has no ReadRecord, so the layout is checked on the encoded bytes alone, without
// a round trip.
TEST(StatRecordPackTest, ServiceRecordLayout) {
  StatServicePack p;
  auto r = std::make_shared<ServiceRec>();
  r->Hash = 1;
  r->Profiled = true;
  r->Count = 2;
  r->Status500 = 3;
  // Only this map is filled. It closes the record as the decimal size 1, the four-byte key 4 and
  // three decimals of 1, while the other map is the single 00 before it.
  r->HttpcMap = std::make_unique<TimeCountMap>(1, 1.0f);
  (void)r->HttpcMap->Put(4, std::make_shared<TimeCount>(TimeCount{1, 1, 1}));
  hmap::LongKeyLinkedMap<ServiceRec> table;
  (void)table.Put(1, r);
  auto values = table.Values();
  p.SetRecords(1, values);
  // Hash, Profiled, Count 2, 24 zero figures, Status500 3, the two maps.
  EXPECT_EQ(
      ToHex(p.Records),
      ToHex(Hex("00 01 | 00000001 01 | 01 02 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                " 00 00 00 00 00 00 00 00 00 | 01 03 | 00 | 01 01 00000004 01 01 01 01 01 01")));
}

TEST(StatRecordPackTest, CountsAreBoundedAndEnumerationsChecked) {
  // More records than the block can count: the first 32767 go out, and the count says so.
  StatErrorPack big;
  hmap::LongKeyLinkedMap<ErrorRec> none;
  // One element more than the int16 count can express.
  std::vector<ErrorRec> array(32768);
  big.SetRecordsArray(array);
  EXPECT_EQ(big.RecordCount, 32767);
  // Decoding counts with an int16 index as well; it stops at 32767, the largest value that index
  // can hold.
  EXPECT_EQ(big.GetRecords().size(), 32767u);

  // An enumeration that yields fewer records than counted is the caller's fault.
  auto values = none.Values();
  StatErrorPack p;
  EXPECT_THROW(p.SetRecords(1, values), korvex::Error);

  // A forged block count ends in the read error, not in a huge allocation.
  p.Records = Hex("7F FF 00000001");
  // The count claims 32767 records but only four bytes follow, enough for just the first field of
  // the first one. Records are read one at a time, so the failure comes before any is kept.
  EXPECT_THROW(p.GetRecords(), korvex::Error);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
