/*
 * Checks the byte form of a transaction record in both directions against expected bytes spelled
 * out in hex. Head and Tail supply the stretches of the blob that stay zero, a test puts its trace
 * and caller groups between them, and Record adds the mark and the length. Parse then decodes the
 * bytes and requires that none are left, so a group read with too few or too many fields fails
 * even when its own values look right. The tests share no state.
 */
#include "baselib/lang/service/TxRecord.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/lang/service/service.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/TextValue.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::service {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

// The blob's fields up to Status of an all-zero record, with Error given as decimal hex.
std::string Head(const char* error = "00") {
  // Three decimals stand before Error (EndTime, Service, Elapsed) and eight after it, up to
  // HttpcTime. A zero decimal is the single byte 00, so with the default error this stretch is 31
  // bytes long.
  return std::string("00 00 00 00 00 00 00 00 | 00 00 00 ") + error +
         " 00 00 00 00 00 00 00 00 | 00 | 00 00 | 00 00 00 00 | 00 00 00 00";
}
// The fields after the caller group of an all-zero record, with ErrorLevel given.
std::string Tail(const char* level = "00") {
  // The level comes fifth, after HttpMethod, Domain, the field count and Login. With the default
  // level the tail is 20 bytes: 31 of Head, two group bytes and these make the 53 of an empty
  // record.
  return std::string("00 | 00 | 00 | 00 | ") + level +
         " | 00 00 00 | 00 | 00 | 00 | 00 | 00 | 00 00 00 | 00 00 00 00";
}
// The format mark, then the blob of the pieces.
std::vector<uint8_t> Record(const std::string& blob, const char* mark = "0A") {
  // The pieces are decoded once just to count their bytes, so a test can change a group without
  // working out the length. The length is written as a single byte, which suits the short blobs
  // built here: the fullest one has 123 bytes, giving 7B.
  const auto body = Hex(blob);
  char len[4];
  std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(body.size()));
  return Hex(std::string(mark) + " " + len + " " + blob);
}

// Decodes one record and expects the input to be used up. A leftover is reported without stopping,
// so the caller's own checks still run on the returned record.
TxRecord Parse(const std::vector<uint8_t>& bytes) {
  io::DataInputX in(bytes);
  TxRecord r;
  r.Read(in);
  EXPECT_EQ(in.Available(), 0);
  return r;
}

// A null Fields and an empty map both write the count byte 00, so the difference is lost on the
// wire: reading gives null for either.
TEST(TxRecordTest, AnEmptyRecordWritesTwoZeroGroupsAndNoFields) {
  const auto want = Record(Head() + " | 00 | 00 | " + Tail());
  ASSERT_EQ(want.size(), 2u + 53u);
  EXPECT_EQ(ToHex(TxRecord().ToBytes()), ToHex(want));
  TxRecord with_empty_map;
  with_empty_map.Fields = value::NewMapValue();
  EXPECT_EQ(ToHex(with_empty_map.ToBytes()), ToHex(want));
  EXPECT_EQ(Parse(want).Fields, nullptr);
}

// Nearly every field gets its own value, so two fields written in the wrong order change the
// bytes. ErrorLevel is left at NONE on purpose, to show that Write stores it as it is and that
// only Read raises it.
TEST(TxRecordTest, WritesEveryField) {
  TxRecord r;
  r.Txid = 1;
  r.EndTime = 1700000000000;  // 40 bits: 05 18 BC FE 56 80 00
  r.Service = -1;
  r.Elapsed = 300;
  r.Error = 123;
  r.CpuTime = 2;
  r.Malloc = 3;
  r.SqlCount = 4;
  r.SqlTime = 5;
  r.SqlFetchCount = 6;
  r.SqlFetchTime = 7;
  r.HttpcCount = 8;
  r.HttpcTime = 9;
  r.Active = true;
  r.StepsDataPos = 10;
  r.Cipher = 11;
  r.IpAddr = 0x7F000001;
  r.WClientId = 12;
  r.UserAgent = 13;
  r.Referer = 14;
  // 200 does not fit a signed byte, whose top is 127, so the decimal takes two bytes: 02 00 C8.
  // The -1 of Service does fit and is 01 FF.
  r.Status = 200;
  r.Mtid = 15;
  r.Mdepth = 1;
  r.Mcaller = 16;
  r.McallerPcode = 5;  // the other caller fields 0: still all six written
  r.HttpMethod = POST;
  r.Domain = 17;
  r.Fields = value::NewMapValue();
  r.Fields->PutString("a", "b");
  // A null value is written like an empty text, 32 00, so it comes back as a text value and not as
  // null.
  r.Fields->Put("n", nullptr);
  r.Fields->PutLong("l", 1);
  r.Login = 18;
  r.ErrorLevel = NONE;
  r.Oid = 19;
  r.Okind = 20;
  r.Onode = 21;
  r.Uuid = "u";
  r.DbcTime = 22;
  r.Apdex = 3;
  r.McallerStepId = 23;
  r.OriginUrl = "o";
  r.StepSplitCount = 24;
  r.MethodCount = 25;
  r.MethodTime = 26;
  r.AppCtx = "c";
  r.TxName = "t";
  r.ErrorClass = "e";
  r.ErrorMessage = "m";
  const auto want = Record(
      "00 00 00 00 00 00 00 01"        // Txid
      " | 08 00 00 01 8B CF E5 68 00"  // EndTime: 41 bits take the eight-byte form
      " | 01 FF | 02 01 2C | 01 7B"    // Service, Elapsed, Error
      " | 01 02 | 01 03 | 01 04 | 01 05 | 01 06 | 01 07 | 01 08 | 01 09"
      " | 01"  // Active
      " | 01 0A | 01 0B | 7F 00 00 01 | 01 0C | 01 0D | 01 0E | 02 00 C8"
      " | 01 | 01 0F | 01 01 | 01 10"                          // trace group
      " | 06 | 01 05 | 00 | 00 | 00 | 00 | 00"                 // caller group
      " | 02 | 01 11"                                          // POST, Domain
      " | 03 | 01 61 32 01 62 | 01 6E 32 00 | 01 6C 14 01 01"  // b, no value, decimal 1
      " | 01 12 | 00 | 01 13 | 01 14 | 01 15 | 01 75 | 01 16 | 03 | 01 17 | 01 6F"
      " | 01 18 | 01 19 | 01 1A | 01 63 | 01 74 | 01 65 | 01 6D");
  EXPECT_EQ(ToHex(r.ToBytes()), ToHex(want));

  TxRecord back = Parse(want);
  EXPECT_EQ(back.EndTime, r.EndTime);
  EXPECT_EQ(back.Service, -1);
  EXPECT_EQ(back.Mtid, 15);
  EXPECT_EQ(back.Mcaller, 16);
  EXPECT_EQ(back.McallerPcode, 5);
  EXPECT_EQ(back.ErrorLevel, WARNING);  // 0 with an error
  ASSERT_NE(back.Fields, nullptr);
  EXPECT_EQ(back.Fields->ToString(), "{a=b,n=,l=1}");
  EXPECT_EQ(back.Fields->Get("n")->GetValueType(), value::VALUE_TEXT);
  EXPECT_EQ(back.MethodTime, 26);
  EXPECT_EQ(back.ErrorMessage, "m");
  // Putting an empty text over the key must change nothing: the final comparison shows that it
  // keeps its place between "a" and "l" and gives the same bytes as the null did.
  back.Fields->PutString("n", "");
  TxRecord again = back;
  // Read turned the level into WARNING because Error is 123. Without this reset the level byte
  // would be 14 instead of 00 and the comparison would fail.
  again.ErrorLevel = NONE;
  EXPECT_EQ(ToHex(again.ToBytes()), ToHex(want));
}

// The group byte selects which caller fields follow. Forms 3 and 4 go from the pcode straight to
// spec and url, form 5 puts the oid between them, and form 6 puts okind before the oid. For 2, 7
// and FF nothing follows, so the next byte already belongs to HttpMethod; Parse's check for
// leftovers confirms this.
TEST(TxRecordTest, ReadsEveryCallerGroup) {
  struct Case {
    const char* group;
    int64_t pcode;
    int32_t okind, oid, spec, url, this_spec;
  } cases[] = {
      {"00", 0, 0, 0, 0, 0, 0},
      {"01 | 01 05", 5, 0, 0, 0, 0, 0},
      {"02", 0, 0, 0, 0, 0, 0},
      {"03 | 01 05 | 01 06 | 01 07", 5, 0, 0, 6, 7, 0},
      {"04 | 01 05 | 01 06 | 01 07 | 01 08", 5, 0, 0, 6, 7, 8},
      {"05 | 01 05 | 01 04 | 01 06 | 01 07 | 01 08", 5, 0, 4, 6, 7, 8},
      {"06 | 01 05 | 01 03 | 01 04 | 01 06 | 01 07 | 01 08", 5, 3, 4, 6, 7, 8},
      {"07", 0, 0, 0, 0, 0, 0},
      {"FF", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    const TxRecord r = Parse(Record(Head() + " | 00 | " + c.group + " | " + Tail()));
    EXPECT_EQ(r.McallerPcode, c.pcode);
    EXPECT_EQ(r.McallerOkind, c.okind);
    EXPECT_EQ(r.McallerOid, c.oid);
    EXPECT_EQ(r.McallerSpec, c.spec);
    EXPECT_EQ(r.McallerUrl, c.url);
    EXPECT_EQ(r.MthisSpec, c.this_spec);
  }
}

TEST(TxRecordTest, TraceGroupAnyByteButZero) {
  const TxRecord r = Parse(Record(Head() + " | 07 | 01 01 | 01 02 | 01 03 | 00 | " + Tail()));
  EXPECT_EQ(r.Mtid, 1);
  EXPECT_EQ(r.Mdepth, 2);
  EXPECT_EQ(r.Mcaller, 3);
}

// The level is raised only when both conditions hold: Error is not 0 and the level is 0. A level
// that was sent, such as 1E (30, FATAL), is kept, and so is 0A (INFO) without an error.
TEST(TxRecordTest, ErrorLevelFixUp) {
  struct Case {
    const char* error;
    const char* level;
    uint8_t want;
  } cases[] = {
      {"01 7B", "00", WARNING},
      {"00", "00", NONE},
      {"01 7B", "1E", FATAL},
      {"00", "0A", INFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.error) + " " + c.level);
    EXPECT_EQ(Parse(Record(Head(c.error) + " | 00 | 00 | " + Tail(c.level))).ErrorLevel, c.want);
  }
}

TEST(TxRecordTest, FormatMark) {
  const std::string blob = Head() + " | 00 | 00 | " + Tail();
  for (const char* mark : {"0A", "0B", "FF"}) {
    SCOPED_TRACE(mark);
    EXPECT_NO_THROW(Parse(Record(blob, mark)));
  }
  for (const char* mark : {"09", "00"}) {
    SCOPED_TRACE(mark);
    const auto bytes = Record(blob, mark);
    io::DataInputX in(bytes);
    TxRecord r;
    try {
      r.Read(in);
      // Reached only if Read returns, so a missing exception fails the test instead of passing
      // unnoticed.
      ADD_FAILURE() << "read a record of mark " << mark;
    } catch (const korvex::Error& e) {
      EXPECT_STREQ(e.what(), "not supported version TxRecord");
    }
  }
}

// The count byte holds 255 fields: a larger map writes its first 255, matching the count.
TEST(TxRecordTest, FieldCountStopsAt255) {
  for (int n : {255, 256, 400}) {
    SCOPED_TRACE(n);
    TxRecord r;
    r.Fields = value::NewMapValue();
    for (int i = 0; i < n; ++i) r.Fields->PutLong(std::to_string(i), i);
    const TxRecord back = TxRecord::ToObject(r.ToBytes());
    ASSERT_NE(back.Fields, nullptr);
    EXPECT_EQ(back.Fields->Size(), 255);
    // The keys are put in from "0" upwards, so "254" is the last of the first 255. A count that
    // disagreed with the written entries would shift the fields behind the map, which is why
    // MethodTime is checked too.
    EXPECT_EQ(back.Fields->GetLong("254"), 254);
    EXPECT_EQ(back.MethodTime, 0);
  }
}

TEST(TxRecordTest, ShortBlobsRaise) {
  const std::string blob = Head() + " | 00 | 00 | " + Tail();
  const auto full = Hex(blob);
  // The blob is cut and its length byte says so: the record ends inside it.
  for (size_t n = 0; n + 1 < full.size(); ++n) {
    SCOPED_TRACE(n);
    // The length byte equals the number of bytes that follow, so the blob itself is complete and
    // it is the reading of fields inside it that must fail.
    std::vector<uint8_t> bytes = {0x0A, static_cast<uint8_t>(n)};
    bytes.insert(bytes.end(), full.begin(), full.begin() + static_cast<long>(n));
    io::DataInputX in(bytes);
    TxRecord r;
    EXPECT_THROW(r.Read(in), korvex::Error);
  }
}

TEST(TxRecordTest, SetUuidHashesTheText) {
  TxRecord r;
  EXPECT_EQ(r.setUuid("abc"), 0x000000FFCADBBEC2);
  EXPECT_EQ(r.Uuid, "abc");
  EXPECT_EQ(r.Mtid, 0x000000FFCADBBEC2);
  // The empty text replaces the earlier hash with 0; the id of "abc" does not linger in the
  // record.
  EXPECT_EQ(r.setUuid(""), 0);
  EXPECT_EQ(r.Mtid, 0);
}

}  // namespace
}  // namespace korvex::baselib::lang::service
