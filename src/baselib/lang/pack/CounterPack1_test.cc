/*
 * Pins the wire form of CounterPack1: written packs are compared byte for byte with hex built
 * section by section, and hand-made bytes are read back into fields. Body holds the sections of a
 * fresh pack; WrittenBody takes the header and blob length off what a pack writes, and ReadBody
 * puts them around a body. The cases cover the layout now written, an older meter layout that is
 * still read, a round trip, and short or forged bodies. NewCounterPack1 takes the start time from
 * the environment, so the fixture clears it around its tests.
 */
#include "baselib/lang/pack/CounterPack1.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/lang/PKIND.h"
#include "baselib/lang/POID.h"
#include "baselib/lang/pack/pack_testing.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/util/envutil/envutil.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
namespace envutil = korvex::baselib::util::envutil;

// The body of a fresh pack, section by section in wire order; a case replaces the sections it
// changes.
struct Body {
  // Fields 1-20 (decimals), ActSvcSlice, seven CPU floats, CpuCores, three floats, four threads.
  std::string head =
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " | 03 00 00 00 00 00 00"
      " | 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
      " | 00 | 00000000 00000000 00000000 | 00 00 00 00";
  // A lone 00 marks the group as absent; when it is present, 01 comes first and both pool maps
  // follow.
  std::string pool = "00";
  std::string netstat = "00";
  std::string proc = "00 | 00000000 | 00 | 00 00";  // ProcFd, Tps, RespTime, ApType
  std::string websocket = "00";
  std::string ids = "00 | 00 | 00 | 00";  // Starttime, PackDropped, HostIp, MacHash
  std::string extra = "00";
  // Pid, ActiveStat, the two pool figures.
  std::string pid = "00000000 | 05 0000 0000 0000 0000 0000 | 00 00";
  // For this and the next three meter maps 00 means the map is not set. A set map starts with 09
  // and a count, so a set but empty one is 09 00 and the two states stay distinct.
  std::string oid_meter = "00";
  std::string sql_meter = "00";
  std::string httpc_meter = "00";
  std::string group_meter = "00";
  // No written case fills this section, so its byte stays 00. The older layout can still carry
  // entries here, which the reader has to get past to reach the next section.
  std::string retired = "00";
  // A lead byte of 01 is followed by Time, Count and Error, and 02 by the same three and Actx; 00
  // means no meter.
  std::string unknown = "00";
  // ContainerKey, three floats, apdex pair, ArrivalRate, GcOldgenCount, Version, HeapMax,
  // ProcFdMax, Metering, ApdexTotal.
  std::string tail =
      "00 | 00000000 00000000 00000000 | 00 00 | 00000000 | 00 | 00 | 00 | 00 | 00000000 | 00";
  // Unlike the other meter maps this one has no 09 in front, only a count and the entries, so
  // unset and empty both give 00.
  std::string poid_meter = "00";
  std::string resp = "00 00 00";

  // The bars and spaces only separate digits. Unchanged, the sections add up to 72 for head, 28
  // for tail, 17 for pid, 8 for proc, 4 for ids, 3 for resp and 1 for each of the other eleven:
  // 143 bytes.
  std::vector<uint8_t> Bytes() const {
    return Hex(head + "|" + pool + "|" + netstat + "|" + proc + "|" + websocket + "|" + ids + "|" +
               extra + "|" + pid + "|" + oid_meter + "|" + sql_meter + "|" + httpc_meter + "|" +
               group_meter + "|" + retired + "|" + unknown + "|" + tail + "|" + poid_meter + "|" +
               resp);
  }
};

// What Write appends after the zero header: the blob of the body.
std::vector<uint8_t> WrittenBody(CounterPack1& p) {
  std::vector<uint8_t> all = packtest::Written(p);
  const std::vector<uint8_t> header = Hex(kZeroHeader);
  EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 13), header);
  io::DataInputX in(all);
  in.ReadBytes(13);
  std::vector<uint8_t> body = in.ReadBlob();
  EXPECT_EQ(in.Available(), 0);
  return body;
}

// A pack read from a zero header and the blob of `body`.
std::unique_ptr<CounterPack1> ReadBody(const std::vector<uint8_t>& body) {
  // The body goes in as a blob of its own true length, so a shortened body fails inside the
  // sections and not at the blob.
  io::DataOutputX out;
  out.WriteBytes(Hex(kZeroHeader)).WriteBlob(body);
  const std::vector<uint8_t> bytes = out.TakeByteArray();
  auto p = NewCounterPack1();
  io::DataInputX in(bytes);
  p->Read(in);
  EXPECT_EQ(in.Available(), 0);
  return p;
}

class CounterPack1Test : public ::testing::Test {
 protected:
  // A start time left in the environment would replace the 00 that Body::ids starts with. The
  // start time test also calls this between its cases.
  void SetUp() override {
    envutil::Unset("korvex.starttime");
    envutil::Unset("KORVEX.starttime");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(CounterPack1Test, FreshPackIs159BytesWithA143ByteBody) {
  auto p = NewCounterPack1();
  EXPECT_EQ(p->ActiveStatKeys,
            (std::vector<std::string>{"method", "sql", "httpc", "dbc", "socket"}));
  const std::vector<uint8_t> body = Body{}.Bytes();
  // The 8F below is this length, 143, as a one-byte blob prefix. The total of 159 is 2 bytes of
  // type, 13 of header, 1 of length and 143 of body.
  ASSERT_EQ(body.size(), 143u);
  std::vector<uint8_t> want = Hex(std::string("02 01 |") + kZeroHeader + "8F");
  want.insert(want.end(), body.begin(), body.end());
  const std::vector<uint8_t> got = ToBytesPack(*p);
  EXPECT_EQ(got.size(), 159u);
  EXPECT_EQ(ToHex(got), ToHex(want));
}

// Builds a meter for the maps, which hold shared pointers. With Acts filled, the byte comparisons
// would fail if it were ever encoded.
std::shared_ptr<TxMeter> Tx(int64_t time, int32_t count, int32_t error, int32_t actx) {
  auto m = std::make_shared<TxMeter>();
  m->Time = time;
  m->Count = count;
  m->Error = error;
  m->Actx = actx;
  m->Acts = {1, 2};  // never written
  return m;
}

// A decimal is a length byte and that many big-endian two's complement bytes: 0 is 00, 5 is 01 05,
// 300 is 02 01 2C, -1 is 01 FF. Fixed-width integers and floats are big-endian as well.
TEST_F(CounterPack1Test, WritesEachGroupAsLaidOut) {
  struct Case {
    const char* name;
    std::function<void(CounterPack1&)> fill;
    std::function<void(Body&)> want;
  } cases[] = {
      {"netstat writes CloW before TimW",
       [](CounterPack1& p) {
         // The four initialisers are 1 to 4, yet the section ends in 01 04 01 03: the fourth field
         // goes out before the third.
         p.Netstat.reset(new NETSTAT{1, 2, 3, 4});
       },
       [](Body& b) { b.netstat = "01 01 01 01 02 01 04 01 03"; }},
      {"only the active pool map set: no pool group",
       [](CounterPack1& p) {
         // The pool group needs both maps; with DbNumIdle still null the section stays 00 and the
         // entry is not written.
         p.DbNumActive = std::make_unique<hmap::IntIntMap>();
         p.DbNumActive->Put(1, 5);
       },
       [](Body&) {}},
      {"both pool maps set",
       [](CounterPack1& p) {
         p.DbNumActive = std::make_unique<hmap::IntIntMap>();
         p.DbNumActive->Put(1, 5);
         p.DbNumIdle = std::make_unique<hmap::IntIntMap>();
       },
       [](Body& b) {
         // count 1, key 1, value 5; the idle map empty
         b.pool = "01 | 01 01 01 01 01 05 | 00";
       }},
      {"websocket",
       [](CounterPack1& p) {
         p.Websocket.reset(new WEBSOCKET{2, 300, -1});
       },
       [](Body& b) { b.websocket = "01 | 01 02 | 02 01 2C | 01 FF"; }},
      {"figures of every encoding",
       [](CounterPack1& p) {
         p.Duration = 5;
         // 1 << 40 does not fit five signed bytes, and the writer uses the eight-byte form for it,
         // hence 08 and eight bytes.
         p.Cputime = 1LL << 40;
         p.ActSvcSlice = {1, -1, 256};
         p.Cpu = 1.5f;
         p.ProcFd = -1;
         p.ApType = 3;
         p.HostIp = static_cast<int32_t>(0x7F000001);
         p.Pid = 4242;
         p.ActiveStat = {0, 1, 0, 0, 7};
         p.Version = 4;
         p.Metering = -2.0f;
         p.TimeSqrSum = 70000;
       },
       [](Body& b) {
         b.head =
             "01 05 | 08 00 00 01 00 00 00 00 00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
             "00 00"
             " 00 00 | 03 0001 FFFF 0100"
             " | 3FC00000 00000000 00000000 00000000 00000000 00000000 00000000"
             " | 00 | 00000000 00000000 00000000 | 00 00 00 00";
         b.proc = "01 FF | 00000000 | 00 | 00 03";
         b.ids = "00 | 00 | 04 7F 00 00 01 | 00";
         b.pid = "00001092 | 05 0000 0001 0000 0000 0007 | 00 00";
         b.tail =
             "00 | 00000000 00000000 00000000 | 00 00 | 00000000 | 00 | 04 | 00 | 00 | "
             "C0000000 | "
             "00";
         b.resp = "00 00 | 03 01 11 70";
       }},
      {"extra map with its type code",
       [](CounterPack1& p) {
         // After the presence byte 01 come type code 51, the count as a decimal, the key as four
         // bytes, and the value with its own type code: 14 for a decimal, then 01 05 for 5.
         p.Extra = value::NewIntMapValue();
         p.Extra->Put(1, value::NewDecimalValue(5));
       },
       [](Body& b) { b.extra = "01 | 51 | 01 01 | 00000001 14 01 05"; }},
      {"empty but set meter maps: 09 00, and 00 for the caller-project map",
       [](CounterPack1& p) {
         p.TxcallerOidMeter = std::make_unique<TxMeterMap>();
         p.SqlMeter = std::make_unique<SqlMeterMap>();
         p.HttpcMeter = std::make_unique<HttpcMeterMap>();
         p.TxcallerGroupMeter = std::make_unique<TxMeterKeyMap>();
         p.TxcallerPOidMeter = std::make_unique<TxMeterKeyMap>();
       },
       [](Body& b) {
         b.oid_meter = "09 00";
         b.sql_meter = "09 00";
         b.httpc_meter = "09 00";
         b.group_meter = "09 00";
         b.poid_meter = "00";
       }},
      {"meter entries in insertion order",
       [](CounterPack1& p) {
         p.TxcallerOidMeter = std::make_unique<TxMeterMap>();
         // Key 7 was put first and is written first, though -2 is smaller. Time 300, Count 2,
         // Error 1 and Actx 0 follow the key as 02 01 2C 01 02 01 01 00.
         p.TxcallerOidMeter->Put(7, Tx(300, 2, 1, 0));
         p.TxcallerOidMeter->Put(-2, Tx(0, 1, 0, 3));
         p.SqlMeter = std::make_unique<SqlMeterMap>();
         auto s = std::make_shared<SqlMeter>();
         s->Time = 5;
         s->Count = 1;
         s->Actx = 1;
         s->FetchCount = 10;
         s->FetchTime = 3;
         p.SqlMeter->Put(-1, s);
         p.HttpcMeter = std::make_unique<HttpcMeterMap>();
         auto h = std::make_shared<HttpcMeter>();
         h->Count = 2;
         p.HttpcMeter->Put(9, h);
         p.TxcallerGroupMeter = std::make_unique<TxMeterKeyMap>();
         // Keys of this map are two decimals, 300 and 4, in place of the four-byte integer of the
         // maps above.
         p.TxcallerGroupMeter->Put(NewPKIND(300, 4), Tx(1, 1, 0, 0));
         p.TxcallerPOidMeter = std::make_unique<TxMeterKeyMap>();
         p.TxcallerPOidMeter->Put(NewPOID(5, -2), Tx(6, 1, 1, 1));
       },
       [](Body& b) {
         b.oid_meter = "09 01 02 | 00000007 02 01 2C 01 02 01 01 00 | FFFFFFFE 00 01 01 00 01 03";
         b.sql_meter = "09 01 01 | FFFFFFFF 01 05 01 01 00 01 01 01 0A 01 03";
         b.httpc_meter = "09 01 01 | 00000009 00 01 02 00 00";
         b.group_meter = "09 01 01 | 02 01 2C 01 04 | 01 01 01 01 00 00";
         b.poid_meter = "01 01 | 01 05 01 FE | 01 06 01 01 01 01 01 01";
       }},
      {"unknown caller with Actx",
       [](CounterPack1& p) {
         p.TxcallerUnknown = std::unique_ptr<TxMeter>(new TxMeter(*Tx(10, 1, 0, 2)));
       },
       [](Body& b) { b.unknown = "02 01 0A 01 01 00 01 02"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewCounterPack1();
    c.fill(*p);
    Body want;
    c.want(want);
    EXPECT_EQ(ToHex(WrittenBody(*p)), ToHex(want.Bytes()));
  }
}

TEST_F(CounterPack1Test, StartTimeIsTheAgentsPublishedStartTime) {
  struct Case {
    const char* name;
    const char* lower;  // korvex.starttime, null: unset
    const char* upper;  // KORVEX.starttime, null: unset
    int64_t want;
    const char* ids;
  } cases[] = {
      {"unset", nullptr, nullptr, 0, "00 | 00 | 00 | 00"},
      {"published by the boot", "1765650000000", nullptr, 1765650000000,
       "08 0000019B18F0E880 | 00 | 00 | 00"},
      {"not a number", "17656x", nullptr, 0, "00 | 00 | 00 | 00"},
      {"only the upper-case name is not the agent's", nullptr, "1765650000000", 0,
       "00 | 00 | 00 | 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.lower != nullptr) envutil::Set("korvex.starttime", c.lower);
    if (c.upper != nullptr) envutil::Set("KORVEX.starttime", c.upper);
    auto p = NewCounterPack1();
    EXPECT_EQ(p->Starttime, c.want);
    Body want;
    want.ids = c.ids;
    EXPECT_EQ(ToHex(WrittenBody(*p)), ToHex(want.Bytes()));
    // The factory builds the same pack for decoding.
    auto made = CreatePack(PACK_COUNTER_1);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(static_cast<CounterPack1&>(*made).Starttime, c.want);
  }
}

// The older layout has no 09: a section opens with the count, so its first byte is a decimal
// length such as 01. Entries carry no Actx, which has to come out as 0.
TEST_F(CounterPack1Test, ReadsTheOlderMeterLayout) {
  Body old;
  old.oid_meter =
      "01 05"
      " | 00000001 01 01 01 01 00 | 00000002 01 02 01 01 00 | 00000003 01 03 01 01 00"
      " | 00000004 01 04 01 01 00 | 00000005 01 05 01 02 01 01";
  // Time 5, Count 1 and Error 0 are followed directly by FetchCount 2 and FetchTime 3; reading an
  // Actx here would shift the last two figures.
  old.sql_meter = "01 01 | 00000003 | 01 05 01 01 00 | 01 02 01 03";
  old.httpc_meter = "01 01 | 00000009 | 00 01 02 00";
  // An older group key is a single decimal, 7, and the missing second part is read as 0, giving
  // PKIND(7, 0).
  old.group_meter = "01 01 | 01 07 | 01 0A 01 01 00";
  // No check looks at these two entries themselves, but they must be consumed exactly, or the
  // unknown meter behind them would be misread.
  old.retired = "01 02 | 00000001 01 01 01 01 00 | 00000002 00 00 00";
  old.unknown = "01 01 0A 01 01 00";
  auto p = ReadBody(old.Bytes());

  ASSERT_NE(p->TxcallerOidMeter, nullptr);
  EXPECT_EQ(p->TxcallerOidMeter->KeyArray(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  auto fifth = p->TxcallerOidMeter->Get(5).Get();
  EXPECT_EQ(fifth->Time, 5);
  EXPECT_EQ(fifth->Count, 2);
  EXPECT_EQ(fifth->Error, 1);
  EXPECT_EQ(fifth->Actx, 0);

  auto sql = p->SqlMeter->Get(3).Get();
  EXPECT_EQ(sql->Time, 5);
  EXPECT_EQ(sql->Count, 1);
  EXPECT_EQ(sql->Actx, 0);
  EXPECT_EQ(sql->FetchCount, 2);
  EXPECT_EQ(sql->FetchTime, 3);
  EXPECT_EQ(p->HttpcMeter->Get(9).Get()->Count, 2);

  auto group = p->TxcallerGroupMeter->Get(PKIND(7, 0)).Get();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->Time, 10);
  EXPECT_EQ(group->Count, 1);

  ASSERT_NE(p->TxcallerUnknown, nullptr);
  EXPECT_EQ(p->TxcallerUnknown->Time, 10);
  EXPECT_EQ(p->TxcallerUnknown->Count, 1);
  EXPECT_EQ(p->TxcallerUnknown->Actx, 0);
  EXPECT_EQ(p->TxcallerPOidMeter, nullptr);
}

TEST_F(CounterPack1Test, WrittenAndReadBackKeepsFiguresAndMeters) {
  auto p = NewCounterPack1();
  p->Pcode = 300;
  p->Oid = -5;
  p->Okind = 2;
  p->Time = 1765650000000;
  p->Version = 3;
  p->Duration = 5;
  p->ServiceCount = 120;
  p->ServiceTime = 1LL << 35;
  p->TxSqlTime = 0.25f;
  p->ActSvcSlice = {4, 5, 6};
  p->CpuCores = 8;
  p->Mem = 55.5f;
  p->Netstat.reset(new NETSTAT{1, 2, 3, 4});
  p->Websocket.reset(new WEBSOCKET{1, 2, 3});
  p->DbNumActive = std::make_unique<hmap::IntIntMap>();
  p->DbNumIdle = std::make_unique<hmap::IntIntMap>();
  p->DbNumActive->Put(1, 2);
  p->Extra = value::NewIntMapValue();
  p->Extra->Put(17, value::NewDecimalValue(-3));
  p->Pid = 99;
  p->ActiveStat = {1, 2, 3, 4, 5};
  p->TxcallerOidMeter = std::make_unique<TxMeterMap>();
  p->TxcallerOidMeter->Put(11, Tx(100, 3, 1, 2));
  p->TxcallerPOidMeter = std::make_unique<TxMeterKeyMap>();
  p->TxcallerPOidMeter->Put(NewPOID(1LL << 40, 8), Tx(7, 1, 0, 1));
  p->TxcallerGroupMeter = std::make_unique<TxMeterKeyMap>();
  p->TxcallerGroupMeter->Put(NewPKIND(9, 10), Tx(8, 2, 2, 0));
  p->TxcallerUnknown = std::make_unique<TxMeter>();
  p->TxcallerUnknown->Actx = 2;
  p->ApdexTotal = 77;
  p->Resp95 = 950;
  p->CollectIntervalMs = 5000;

  std::unique_ptr<Pack> back = ToPack(ToBytesPack(*p));
  auto& r = static_cast<CounterPack1&>(*back);
  EXPECT_EQ(r.Pcode, 300);
  EXPECT_EQ(r.Oid, -5);
  EXPECT_EQ(r.Okind, 2);
  EXPECT_EQ(r.Time, 1765650000000);
  EXPECT_EQ(r.Version, 3);
  EXPECT_EQ(r.Duration, 5);
  EXPECT_EQ(r.ServiceCount, 120);
  EXPECT_EQ(r.ServiceTime, 1LL << 35);
  EXPECT_EQ(r.TxSqlTime, 0.25f);
  EXPECT_EQ(r.ActSvcSlice, (std::vector<int16_t>{4, 5, 6}));
  EXPECT_EQ(r.CpuCores, 8);
  EXPECT_EQ(r.Mem, 55.5f);
  EXPECT_EQ(r.Pid, 99);
  EXPECT_EQ(r.ActiveStat, (std::vector<int16_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(r.ApdexTotal, 77);
  EXPECT_EQ(r.Resp95, 950);
  EXPECT_EQ(r.CollectIntervalMs, 0);  // not on the wire
  // These groups were set above and the layout test shows them on the wire, but a read leaves the
  // pointers null. Pid and the meters behind them still come back right, so their bytes are
  // consumed.
  EXPECT_EQ(r.Netstat, nullptr);
  EXPECT_EQ(r.Websocket, nullptr);
  EXPECT_EQ(r.DbNumActive, nullptr);
  EXPECT_EQ(r.DbNumIdle, nullptr);
  ASSERT_NE(r.Extra, nullptr);
  EXPECT_EQ(r.Extra->ToString(), p->Extra->ToString());
  auto oid = r.TxcallerOidMeter->Get(11).Get();
  EXPECT_EQ(oid->ToString(), "[time= 100 , count= 3 , error= 1 , actx= 2 ]\n");
  EXPECT_TRUE(oid->Acts.empty());
  EXPECT_EQ(r.TxcallerPOidMeter->Get(POID(1LL << 40, 8)).Get()->Time, 7);
  EXPECT_EQ(r.TxcallerGroupMeter->Get(PKIND(9, 10)).Get()->Error, 2);
  EXPECT_EQ(r.TxcallerUnknown->Actx, 2);
  EXPECT_EQ(r.SqlMeter, nullptr);
  EXPECT_EQ(r.HttpcMeter, nullptr);
}

TEST_F(CounterPack1Test, ShortOrForgedBodiesRaise) {
  const std::vector<uint8_t> body = Body{}.Bytes();
  // 0 fails at the first figure, 20 ends right after the twenty decimals, 100 falls inside
  // ActiveStat, and 142 lacks only the final TimeSqrSum byte.
  for (size_t n : {size_t{0}, size_t{20}, size_t{100}, body.size() - 1}) {
    SCOPED_TRACE(n);
    EXPECT_THROW(ReadBody(std::vector<uint8_t>(body.begin(), body.begin() + n)), korvex::Error);
  }
  Body forged;
  forged.oid_meter = "09 08 7FFFFFFFFFFFFFFF";  // a count no body can hold
  // The error has to be a korvex::Error, so failing while trying to allocate for 2^63 - 1 entries
  // would not pass.
  EXPECT_THROW(ReadBody(forged.Bytes()), korvex::Error);
  Body wrong_extra;
  wrong_extra.extra = "01 | 50 | 00";  // a string-keyed map where the int-keyed one belongs
  EXPECT_THROW(ReadBody(wrong_extra.Bytes()), korvex::Error);
}

// Both texts embed the common meter text, which ends in its own newline: SqlMeter adds its part
// after it, while HttpcMeter puts its name before it and a second newline behind.
TEST(CounterMeterTest, DebugTexts) {
  SqlMeter s;
  s.Time = 1;
  s.FetchCount = 2;
  EXPECT_EQ(
      s.ToString(),
      "[time= 1 , count= 0 , error= 0 , actx= 0 ]\n SqlMeter [fetch_count= 2 , fetch_time= 0 ]\n");
  HttpcMeter h;
  EXPECT_EQ(h.ToString(), "HttpcMeter  [time= 0 , count= 0 , error= 0 , actx= 0 ]\n\n");
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
