/*
 * Pins the wire format of packs to literal hex, and checks the factory and the name lookup that
 * work from the type codes. Packs are compared with hand-written bytes in each direction, so a
 * mistake made alike in reader and writer still shows. TextPack serves as the concrete record:
 * with no texts it adds a single 00 after the header, which keeps the header bytes easy to pick
 * out. The bars in the hex strings separate groups of bytes.
 */
#include "baselib/lang/pack/pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/TextPack.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

// With kind and node both 0 the header is short: pcode, oid and time, 1 + 4 + 8 = 13 bytes when
// all are 0. If either is non-zero the long form is used, led by 09, with kind and node between
// oid and time: 1 + 1 + 4 + 4 + 4 + 8 = 22 bytes. The pcode is a length byte followed by that many
// bytes: 300 is 0x012C and gives 02 01 2C, while 2^40 takes eight bytes although six would hold
// it.
TEST(AbstractPackTest, HeaderForms) {
  struct Case {
    const char* name;
    int64_t pcode;
    int32_t oid, okind, onode;
    int64_t time;
    const char* hex;
  } cases[] = {
      {"all zero: 13 bytes", 0, 0, 0, 0, 0, "00 | 00 00 00 00 | 00 00 00 00 00 00 00 00"},
      {"kind 1: 22 bytes", 0, 0, 1, 0, 0,
       "09 | 00 | 00 00 00 00 | 00 00 00 01 | 00 00 00 00 | 00 00 00 00 00 00 00 00"},
      {"node only takes the long form", 0, 0, 0, 2, 0,
       "09 | 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 02 | 00 00 00 00 00 00 00 00"},
      {"pcode 300", 300, 7, 0, 0, 1, "02 01 2C | 00 00 00 07 | 00 00 00 00 00 00 00 01"},
      {"pcode 2^40 short", int64_t{1} << 40, -1, 0, 0, -1,
       "08 00 00 01 00 00 00 00 00 | FF FF FF FF | FF FF FF FF FF FF FF FF"},
      {"pcode 2^40 long", int64_t{1} << 40, 1, 2, 3, 4,
       "09 | 08 00 00 01 00 00 00 00 00 | 00 00 00 01 | 00 00 00 02 | 00 00 00 03 |"
       " 00 00 00 00 00 00 00 04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextPack want;
    want.Pcode = c.pcode;
    want.Oid = c.oid;
    want.Okind = c.okind;
    want.Onode = c.onode;
    want.Time = c.time;
    const std::vector<uint8_t> bytes = Hex(c.hex);
    io::DataOutputX out;
    // The qualified call bypasses TextPack's own Write, so the output is the header alone, with no
    // record count after it.
    want.AbstractPack::Write(out);
    EXPECT_EQ(ToHex(out.ToByteArray()), ToHex(bytes));

    TextPack got;
    io::DataInputX in(bytes);
    got.AbstractPack::Read(in);
    // The reader must use up the whole header; picking the wrong form would leave bytes over or
    // run short.
    EXPECT_EQ(in.Available(), 0);
    EXPECT_EQ(got.Pcode, c.pcode);
    EXPECT_EQ(got.Oid, c.oid);
    EXPECT_EQ(got.Okind, c.okind);
    EXPECT_EQ(got.Onode, c.onode);
    EXPECT_EQ(got.Time, c.time);
  }
}

// The short form carries no kind or node, so what the pack held stays; the long form overwrites.
TEST(AbstractPackTest, ShortFormKeepsKindAndNodeLongFormOverwrites) {
  const auto short_form = Hex("02 01 2C | 00 00 00 07 | 00 00 00 00 00 00 00 01");
  const auto long_form =
      Hex("09 | 01 05 | 00 00 00 07 | 00 00 00 00 | 00 00 00 03 | 00 00 00 00 00 00 00 01");
  TextPack p;
  p.Okind = 11;
  p.Onode = 12;
  io::DataInputX in1(short_form);
  p.AbstractPack::Read(in1);
  EXPECT_EQ(p.Pcode, 300);
  EXPECT_EQ(p.Okind, 11);
  EXPECT_EQ(p.Onode, 12);
  io::DataInputX in2(long_form);
  p.AbstractPack::Read(in2);
  EXPECT_EQ(p.Pcode, 5);
  // The kind was 11 before, so a zero in the long form overwrites as well. It is on the wire here
  // only because the node, 3, forces the long form.
  EXPECT_EQ(p.Okind, 0);
  EXPECT_EQ(p.Onode, 3);
}

// Each input is the code 07 00, a header and a closing 00 for no records. ReadPack has to choose
// TextPack from the code before the header form matters, and both forms must leave the reader
// exactly at the record count.
TEST(PackTest, ToPackOfBothHeaderForms) {
  struct Case {
    const char* name;
    const char* hex;
    int64_t pcode;
    int32_t okind;
  } cases[] = {
      {"short", "07 00 | 02 01 2C | 00 00 00 07 | 00 00 00 00 00 00 00 09 | 00", 300, 0},
      {"long",
       "07 00 | 09 02 01 2C | 00 00 00 07 | 00 00 00 04 | 00 00 00 00 |"
       " 00 00 00 00 00 00 00 09 | 00",
       300, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Pack> p = ToPack(Hex(c.hex));
    ASSERT_NE(p, nullptr);
    // Guards the cast below: a pack of another type ends the test here.
    ASSERT_EQ(p->GetPackType(), PACK_TEXT);
    auto& t = static_cast<TextPack&>(*p);
    EXPECT_EQ(t.GetPCODE(), c.pcode);
    EXPECT_EQ(t.Oid, 7);
    EXPECT_EQ(t.Okind, c.okind);
    EXPECT_EQ(t.GetTime(), 9);
    EXPECT_TRUE(t.records.empty());
  }
}

// For a code such as 0x0302 CreatePack returns null, and ReadPack must raise an error instead of
// passing the null on. Input that stops inside the code, the header or the records must fail too,
// not yield a half-filled pack.
TEST(PackTest, ReadPackRefusesUnknownAndShortInput) {
  const char* cases[] = {
      "03 02 | 00 00 00 00 00 00 00 00 00 00 00 00 00",  // a code without a record
      "7F 7F",                                           // unassigned code
      "07",                                              // half a code
      "07 00 | 02 01",                                   // header cut short
      "07 00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 | 05 01 00 00 00 01 01",  // 5 records, 1
                                                                                // there
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    EXPECT_THROW(ToPack(Hex(hex)), korvex::Error);
  }
  // Empty input fails as well, since not even the two code bytes can be read.
  EXPECT_THROW(ToPack({}), korvex::Error);
}

// Code 0x0700 goes out high byte first, then the short header with oid 1, then a zero record
// count: 2 + 13 + 1 = 16 bytes.
TEST(PackTest, WritePackPutsTheCodeFirst) {
  TextPack p;
  p.Oid = 1;
  EXPECT_EQ(ToHex(ToBytesPack(p)),
            ToHex(Hex("07 00 | 00 00 00 00 01 00 00 00 00 00 00 00 00 | 00")));
}

// The size is rounded up to the next multiple of the block: 37 bytes with a block of 16 become 48,
// while 32 stay 32, with no extra block added. A block of 1 or of exactly the plain size therefore
// adds nothing.
TEST(PackTest, ToBytesPackEcbPadsToTheBlock) {
  struct Case {
    size_t text_len;
    int32_t block;
    size_t want;
  } cases[] = {
      // code 2 + header 13 + count 2 + div 1 + hash 4 + length 1 = 23, plus the text.
      {14, 16, 48},  // 37 bytes: 11 zero bytes appended
      {9, 16, 32},   // 32 bytes: nothing appended
      {14, 1, 37},  {14, 37, 37}, {14, 38, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_len);
    SCOPED_TRACE(c.block);
    TextPack p;
    p.AddText({1, 2, std::string(c.text_len, 'x')});
    const std::vector<uint8_t> plain = ToBytesPack(p);
    // Confirms the sum of 23 fixed bytes first, because the sizes in the table rest on it.
    ASSERT_EQ(plain.size(), 23 + c.text_len);
    const std::vector<uint8_t> padded = ToBytesPackECB(p, c.block);
    ASSERT_EQ(padded.size(), c.want);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), padded.begin()));
    for (size_t i = plain.size(); i < padded.size(); i++) EXPECT_EQ(padded[i], 0) << i;
  }
  TextPack p;
  // A block size below 1 has no usable multiple, so both zero and a negative size must raise an
  // error.
  EXPECT_THROW(ToBytesPackECB(p, 0), korvex::Error);
  EXPECT_THROW(ToBytesPackECB(p, -16), korvex::Error);
}

// Having a name and having a record are separate matters. TAG_LOG and PACK_SERVERINFO can be built
// by CreatePack yet are "Unknown" here, while PACK_ADDIN_COUNT has a name but CreatePack returns
// null for it. A new code therefore needs a decision in both places. PACK_SM_EXTENSION has the
// same value as PACK_EXTENSION, so one row covers both.
TEST(PackTest, GetPackTypeString) {
  struct Case {
    int16_t code;
    const char* name;
  } cases[] = {
      {PACK_PARAMETER, "ParamPack"},
      {PACK_COUNTER_1, "CounterPack1"},
      {PACK_PROFILE, "ProfilePack"},
      {PACK_BIZMON_HELP, "Unknown"},
      {PACK_PROFILE_STEP_SPLIT, "Unknown"},
      {PACK_ACTIVESTACK_1, "ActiveStackPack"},
      {PACK_TEXT, "TextPack"},
      {PACK_HV_TEXT, "Unknown"},
      {PACK_ERROR_SNAP_1, "ErrorSnapPack1"},
      {PACK_STAT_SERVICE, "StatServicePack"},
      {PACK_STAT_SERVICE_1, "Unknown"},
      {PACK_STAT_GENERAL, "StatGeneralPack"},
      {PACK_STAT_GENERAL_1, "Unknown"},
      {PACK_STAT_SQL, "StatSqlPack"},
      {PACK_STAT_HTTPC, "StatHttpcPack"},
      {PACK_STAT_ERROR, "StatErrorPack"},
      {PACK_STAT_METHOD, "Unknown"},
      {PACK_REALTIME_USER, "RealtimeUserPack"},
      {PACK_REALTIME_USER_1, "Unknown"},
      {PACK_STAT_TOP_SERVICE, "Unknown"},
      {PACK_STAT_REMOTE_IP, "StatRemoteIpPack"},
      {PACK_STAT_USER_AGENT, "StatUserAgentPack"},
      {PACK_STAT_USER_AGENT_1, "Unknown"},
      {PACK_EVENT, "EventPack"},
      {PACK_HITMAP_1, "HitMapPack1"},
      {HITVIEW, "Unknown"},
      {PACK_EXTENSION, "ExtensionPack"},
      {TAG_COUNT, "TagCountPack"},
      {TAG_LOG, "Unknown"},
      {PACK_ZEMTRA_PACK, "ZemtraPack"},
      {PACK_ZEMTRA_HELP_PACK, "ZemtraHelpPack"},
      {PACK_COMPOSITE, "CompositePack"},
      {PACK_BSM_RECORD, "Unknown"},
      {PACK_AP_NUT, "Unknown"},
      {PACK_ADDIN_COUNT, "AddinCountPack"},
      {PACK_KUBE_MASTER_COUNT, "Unknown"},
      {PACK_KUBE_MASTER_STAT, "Unknown"},
      {PACK_KUBE_NODE, "Unknown"},
      {PACK_WEB_CHECK_COUNT, "Unknown"},
      {PACK_LOGSINK, "LogSinkPack"},
      {PACK_ZIP, "ZipPack"},
      {PACK_AGENT_MAPPING, "Unknown"},
      {PACK_LOGSINK_ZIP, "LogsinkZipPack"},
      {PACK_SERVERINFO, "Unknown"},
      {PACK_SM_PING, "Unknown"},
      {-1, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(GetPackTypeString(c.code), c.name);
  }
}

// Every code the factory builds gives an empty pack of that code; the rest give null.
TEST(PackTest, CreatePackBuildsTheRecordOfItsCode) {
  const int16_t built[] = {PACK_PARAMETER,    PACK_TEXT,
                           TAG_COUNT,         TAG_LOG,
                           PACK_LOGSINK,      PACK_ZIP,
                           PACK_LOGSINK_ZIP,  PACK_EVENT,
                           PACK_ZEMTRA_PACK,  PACK_ZEMTRA_HELP_PACK,
                           PACK_PROFILE,      PACK_ACTIVESTACK_1,
                           PACK_ERROR_SNAP_1, PACK_REALTIME_USER,
                           PACK_HITMAP_1,     PACK_EXTENSION,
                           PACK_COMPOSITE,    PACK_SERVERINFO};
  for (int16_t code : built) {
    SCOPED_TRACE(code);
    std::unique_ptr<Pack> p = CreatePack(code);
    // Stops before the null pointer would be used in the checks that follow.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetPackType(), code);
    EXPECT_EQ(p->GetPCODE(), 0);
    EXPECT_EQ(p->GetTime(), 0);
  }
  const int16_t none[] = {PACK_BIZMON_HELP,
                          PACK_PROFILE_STEP_SPLIT,
                          PACK_HV_TEXT,
                          PACK_STAT_SERVICE_1,
                          PACK_STAT_METHOD,
                          PACK_ADDIN_COUNT,
                          PACK_AGENT_MAPPING,
                          PACK_SM_BASE,
                          0,
                          -1};
  for (int16_t code : none) {
    SCOPED_TRACE(code);
    EXPECT_EQ(CreatePack(code), nullptr);
  }
}

// The non-zero kind and node force the long form, so all five values reach the bytes. They differ
// from one another, so a setter that filled the wrong field would change the hex.
TEST(PackTest, SettersReachTheHeader) {
  std::unique_ptr<Pack> p = CreatePack(PACK_TEXT);
  p->SetPCODE(300);
  p->SetOID(7);
  p->SetOKIND(1);
  p->SetONODE(2);
  p->SetTime(9);
  EXPECT_EQ(ToHex(ToBytesPack(*p)),
            ToHex(Hex("07 00 | 09 02 01 2C 00 00 00 07 00 00 00 01 00 00 00 02"
                      " 00 00 00 00 00 00 00 09 | 00")));
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
