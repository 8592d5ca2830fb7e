/*
 * Checks both zip envelopes down to the byte: what they write, when they compress, what they give
 * back and what they refuse. Records come from hex texts, and several tests set Records,
 * RecordCount and Status by hand to reach states such as a false count or a flag that does not
 * match the bytes. Round trips go through ToBytesPack and ToPack, so the type code and the header
 * are covered too.
 */
#include "baselib/lang/pack/ZipPack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/LogSinkZipPack.h"
#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/pack_testing.h"
#include "baselib/util/compressutil/compressutil.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
using packtest::Written;
namespace compressutil = korvex::baselib::util::compressutil;

// A text pack with its own identity (pcode 1, oid 99) and time 5, as a record.
constexpr const char* kTextRecord = "07 00 | 01 01 00 00 00 63 00 00 00 00 00 00 00 05 | 00";
// A log-sink pack with its own identity and time 6, category "c", content "x".
constexpr const char* kLogSinkRecord =
    "17 0A | 01 01 00 00 00 63 00 00 00 00 00 00 00 06 |"
    " 00 | 01 63 | 00 | 50 00 | 00 | 01 78 | 00";

// Gives an envelope an identity unlike the records' own pcode 1 and oid 99, so a test can tell
// which of the two a pack ended up with.
void Stamp(AbstractPack& p) {
  p.Pcode = 300;
  p.Oid = 7;
  p.Okind = 1;
  p.Onode = 2;
  p.Time = 1000;
}

TEST(ZipPackTest, EmptyEnvelope) {
  ZipPack z;
  // After the header come Status 0, RecordCount 0 and an empty blob, one byte each.
  EXPECT_EQ(ToHex(Written(z)), ToHex(Hex(std::string(kZeroHeader) + "00 | 00 | 00")));
  EXPECT_TRUE(z.GetRecords().empty());
  LogSinkZipPack l;
  EXPECT_EQ(ToHex(Written(l)), ToHex(Hex(std::string(kZeroHeader) + "00 | 00 | 00")));
}

TEST(ZipPackTest, SetRecordsWritesEachPackWithItsCode) {
  std::vector<std::unique_ptr<Pack>> packs;
  packs.push_back(std::make_unique<TextPack>());
  auto t = std::make_unique<TextPack>();
  t->AddText({1, 2, "a"});
  packs.push_back(std::move(t));
  ZipPack z;
  z.SetRecords(packs);
  // The empty text pack takes 2 code bytes, 13 header bytes and a count of 0, 16 in all; the one
  // with a text takes 24. Together they make the 40 bytes that the blob length 28 (hex) announces.
  const std::string records =
      "07 00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 | 00 |"
      " 07 00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 | 01 01 01 00 00 00 02 01 61";
  EXPECT_EQ(ToHex(z.Records), ToHex(Hex(records)));
  EXPECT_EQ(z.RecordCount, 2);
  // status 0 | count 2 | blob of 40 bytes
  EXPECT_EQ(ToHex(Written(z)), ToHex(Hex(std::string(kZeroHeader) + "00 | 01 02 | 28 " + records)));
}

// A used envelope that was compressed never carries plain records under the compressed flag.
TEST(ZipPackTest, SetRecordsOnACompressedEnvelopeClearsTheFlag) {
  ZipPack z;
  // 200 bytes pass the limit of 100, so the envelope really is zipped before it is used again.
  z.Records.assign(200, 0);
  z.Compress(100);
  ASSERT_EQ(z.Status, ZIPPED);
  std::vector<std::unique_ptr<Pack>> packs;
  packs.push_back(std::make_unique<TextPack>());
  z.SetRecords(packs);
  EXPECT_EQ(z.Status, UN_ZIPPED);
  EXPECT_EQ(z.GetRecords().size(), 1u);
}

TEST(ZipPackTest, GetRecordsStampsTheEnvelopeIdentity) {
  // Plain and gzipped records must give the same packs, so the same checks run on both.
  for (uint8_t status : {UN_ZIPPED, ZIPPED}) {
    SCOPED_TRACE(status);
    ZipPack z;
    Stamp(z);
    z.Records = Hex(std::string(kTextRecord) + kLogSinkRecord);
    z.RecordCount = 2;
    // A minimum of 0 compresses whatever the size.
    if (status == ZIPPED) z.Compress(0);
    ASSERT_EQ(z.Status, status);

    // Through the wire and back.
    const std::vector<uint8_t> bytes = ToBytesPack(z);
    std::unique_ptr<Pack> read = ToPack(bytes);
    // The cast below is valid only for a ZipPack, so the test stops here on another type.
    ASSERT_EQ(read->GetPackType(), PACK_ZIP);
    std::vector<std::unique_ptr<Pack>> recs = static_cast<ZipPack&>(*read).GetRecords();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]->GetPackType(), PACK_TEXT);
    EXPECT_EQ(recs[1]->GetPackType(), PACK_LOGSINK);
    for (const auto& r : recs) {
      const auto& h = static_cast<const AbstractPack&>(*r);
      EXPECT_EQ(h.Pcode, 300);
      EXPECT_EQ(h.Oid, 7);
      EXPECT_EQ(h.Okind, 1);
      EXPECT_EQ(h.Onode, 2);
    }
    // ReadRecords leaves the time alone, so the records keep 5 and 6 and do not take the
    // envelope's 1000.
    EXPECT_EQ(recs[0]->GetTime(), 5);
    EXPECT_EQ(recs[1]->GetTime(), 6);
  }
}

TEST(ZipPackTest, GetRecordsRefusesBadRecords) {
  struct Case {
    const char* name;
    std::string records;
    int64_t count;
    uint8_t status;
  } cases[] = {
      {"more records counted than there", kTextRecord, 2, UN_ZIPPED},
      {"forged count", kTextRecord, int64_t{1} << 40, UN_ZIPPED},
      {"negative count", kTextRecord, -1, UN_ZIPPED},
      {"unknown code", "03 02 00", 1, UN_ZIPPED},
      {"record cut short", "07 00 01", 1, UN_ZIPPED},
      {"not a gzip stream", kTextRecord, 1, ZIPPED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipPack z;
    z.Records = Hex(c.records);
    z.RecordCount = c.count;
    z.Status = c.status;
    // The gzip case fails in PlainRecords, which GetRecords turns into an Error; the others fail
    // in ReadRecords, where the count is checked and the packs are read.
    EXPECT_THROW(z.GetRecords(), korvex::Error);
  }
}

TEST(ZipPackTest, CompressionStartsAtTheMinimumSize) {
  struct Case {
    size_t size;
    uint8_t status;
  } cases[] = {{99, UN_ZIPPED}, {100, ZIPPED}, {0, UN_ZIPPED}};
  // 99 is one byte short of the limit and 100 just meets it, which pins down the comparison in
  // Compress.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> plain(c.size);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i);
    LogSinkZipPack l;
    l.SetRecords(plain, 100);
    EXPECT_EQ(l.Status, c.status);
    if (c.status == UN_ZIPPED) {
      EXPECT_EQ(l.Records, plain);
      continue;
    }
    ASSERT_GE(l.Records.size(), 2u);
    // 1F 8B are the two bytes that open a gzip stream.
    EXPECT_EQ(l.Records[0], 0x1F);
    EXPECT_EQ(l.Records[1], 0x8B);
    EXPECT_EQ(compressutil::UnZip(l.Records), plain);
    // The status byte leads the body.
    EXPECT_EQ(Written(l)[13], ZIPPED);
  }
}

TEST(ZipPackTest, CompressingTwiceCompressesOnce) {
  const std::vector<uint8_t> plain(300, 'a');
  LogSinkZipPack l;
  l.SetRecords(plain, 100);
  const std::vector<uint8_t> once = l.Records;
  // Status is already ZIPPED, so Compress returns before it touches Records.
  l.Compress(100);
  EXPECT_EQ(l.Records, once);
  // Bytes that are already a gzip stream are expected to be kept and flagged, not zipped a second
  // time.
  l.SetRecords(once, 100);
  EXPECT_EQ(l.Status, ZIPPED);
  EXPECT_EQ(l.Records, once);
  EXPECT_EQ(compressutil::UnZip(l.Records), plain);
}

// New plain records given to an envelope that was compressed are compressed or sent plain,
// never stored raw under the compressed flag.
TEST(ZipPackTest, ReusedCompressedEnvelopeTakesNewPlainRecords) {
  LogSinkZipPack l;
  l.SetRecords(std::vector<uint8_t>(300, 'a'), 100);
  ASSERT_EQ(l.Status, ZIPPED);
  // This record is 17 bytes long, under the limit of 100, so it must be stored plain with the flag
  // cleared.
  const std::vector<uint8_t> small = Hex(kTextRecord);
  l.SetRecords(small, 100);
  EXPECT_EQ(l.Status, UN_ZIPPED);
  EXPECT_EQ(l.Records, small);

  // Sets the flag once more, so that the next call brings plain bytes above the limit to a zipped
  // envelope; they must be compressed afresh.
  l.SetRecords(std::vector<uint8_t>(300, 'a'), 100);
  const std::vector<uint8_t> large(300, 'b');
  l.SetRecords(large, 100);
  EXPECT_EQ(l.Status, ZIPPED);
  EXPECT_EQ(compressutil::UnZip(l.Records), large);
}

TEST(LogSinkZipPackTest, GetRecordsKeepsOnlyLogSinkPacks) {
  // The records are far shorter than 100000 bytes, so the second pass sends them plain while the
  // first compresses them.
  for (int64_t min : {int64_t{0}, int64_t{100000}}) {
    SCOPED_TRACE(min);
    LogSinkZipPack l;
    Stamp(l);
    // The text pack stands in the middle: it must be dropped, and the log-sink pack behind it must
    // still be read.
    l.SetRecords(Hex(std::string(kLogSinkRecord) + kTextRecord + kLogSinkRecord), min);
    l.RecordCount = 3;
    std::unique_ptr<Pack> read = ToPack(ToBytesPack(l));
    std::string err;
    auto recs = static_cast<LogSinkZipPack&>(*read).GetRecords(&err);
    EXPECT_EQ(err, "");
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& r : recs) {
      EXPECT_EQ(r->Oid, 7);
      EXPECT_EQ(r->Okind, 1);
      EXPECT_EQ(r->Onode, 2);
      EXPECT_EQ(r->Pcode, 300);
      EXPECT_EQ(r->Time, 6);
      EXPECT_EQ(r->Content, "x");
    }
  }
}

TEST(LogSinkZipPackTest, BadStreamGivesTheErrorAndNoPacks) {
  LogSinkZipPack l;
  // The stream breaks off inside the gzip header, which is 10 bytes long.
  l.Records = Hex("1F 8B 08 00 00");
  l.RecordCount = 1;
  l.Status = ZIPPED;
  std::string err;
  EXPECT_TRUE(l.GetRecords(&err).empty());
  EXPECT_NE(err, "");
  l.Records = Hex("17 0A 00");
  l.Status = UN_ZIPPED;
  // A plain record cut short raises, whereas the broken stream above only fills `err` and gives no
  // packs.
  EXPECT_THROW(l.GetRecords(&err), korvex::Error);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
