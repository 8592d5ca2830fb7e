/*
 * Checks how open-metric packs turn records into a block of bytes and back. SetRecords builds the
 * block at once and sets the zip flag by its size, whereas records assigned directly wait for the
 * first write. Reading keeps the received block, and GetRecords decodes it on demand, so errors
 * inside a block surface there and not in Read. The expected bytes are written out as hex after a
 * zeroed header.
 */
#include "baselib/lang/pack/ZemtraPack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/lang/pack/ZemtraHelpPack.h"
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

// A sample named by `len` letters 'a', no labels, time 1, value 0: 19 + len bytes.
open::Zemtra Sample(size_t len) {
  return open::NewZemtraWithLabel(std::string(len, 'a'), 1, 0, {});
}

// Spells out the bytes Sample(len) must give: 1 + 1 + len + 1 + 8 + 8 = 19 + len. The name length
// is formatted as one byte, which suits the short names used here.
std::string SampleHex(size_t len) {
  char n[4];
  std::snprintf(n, sizeof n, "%02X", static_cast<unsigned>(len));
  std::string s = std::string("00 | ") + n + " ";
  for (size_t i = 0; i < len; ++i) s += "61 ";
  return s + "| 00 | 00 00 00 00 00 00 00 01 | 00 00 00 00 00 00 00 00";
}

template <class P>
std::unique_ptr<P> ReadBack(const std::vector<uint8_t>& body) {
  // The body starts at the pack header, without the type code that ToBytesPack puts in front. The
  // Available check makes sure Read consumed the whole body.
  auto p = std::make_unique<P>();
  io::DataInputX in(body);
  p->Read(in);
  EXPECT_EQ(in.Available(), 0);
  return p;
}

TEST(ZemtraPackTest, EmptyPackWritesAThreeByteBlock) {
  struct Case {
    const char* name;
    std::unique_ptr<Pack> pack;
  };
  Case cases[] = {{"samples", CreatePack(PACK_ZEMTRA_PACK)},
                  {"help", CreatePack(PACK_ZEMTRA_HELP_PACK)}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.pack, nullptr);
    // After the header come zip flag 00, block length 03 and the block itself: a 00 byte and an
    // int16 count of zero.
    EXPECT_EQ(ToHex(Written(*c.pack)), ToHex(Hex(std::string(kZeroHeader) + "00 | 03 00 00 00")));
  }
  // A pack that has been neither filled nor written has no block yet and prints 0 bytes;
  // SetRecords builds the three-byte block even for an empty list.
  EXPECT_EQ(ZemtraPack().ToStrint(), "pack:ZemtraPackzip:0bytes0");
  ZemtraHelpPack h;
  h.SetRecords({});
  EXPECT_EQ(h.String(), "pack:ZemtraHelpPackzip:0bytes3");
}

// A block of exactly 100 bytes goes plain; 101 bytes are gzip-compressed and flagged.
TEST(ZemtraPackTest, BlocksAbove100BytesAreCompressed) {
  struct Case {
    size_t metric_len;
    uint8_t zip;
  } cases[] = {{78, 0}, {79, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metric_len);
    const auto block = Hex("00 | 00 01 | " + SampleHex(c.metric_len));
    ASSERT_EQ(block.size(), 22 + c.metric_len);
    ZemtraPack p;
    p.SetRecords({Sample(c.metric_len)});
    EXPECT_EQ(p.zip, c.zip);
    const auto body = Written(p);
    // Offset of the zip flag, the first byte behind the header.
    const auto at = std::size(Hex(kZeroHeader));
    ASSERT_GT(body.size(), at + 2);
    EXPECT_EQ(body[at], c.zip);
    if (c.zip == 0) {
      EXPECT_EQ(ToHex(body), ToHex(Hex(std::string(kZeroHeader) + "00 | 64 | " + "00 | 00 01 | " +
                                       SampleHex(c.metric_len))));
    } else {
      const auto back = ReadBack<ZemtraPack>(body);
      // The compressed bytes are not compared directly; unzipping them must give back the plain
      // block.
      const auto plain = compressutil::UnZip(back->bytes);
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(ToHex(*plain), ToHex(block));
      ASSERT_EQ(back->GetRecords().size(), 1u);
      EXPECT_EQ(back->GetRecords()[0].Metric, std::string(c.metric_len, 'a'));
    }
  }
}

// The flag follows the block: a compressed pack given a small list again sends it plain.
TEST(ZemtraPackTest, RebuiltSmallBlockIsNotFlagged) {
  ZemtraPack p;
  // The block has 3 + 19 + 90 = 112 bytes, enough to set the flag that the second call must clear.
  p.SetRecords({Sample(90)});
  ASSERT_EQ(p.zip, 1);
  p.SetRecords({Sample(1)});
  EXPECT_EQ(p.zip, 0);
  EXPECT_EQ(ToHex(Written(p)),
            ToHex(Hex(std::string(kZeroHeader) + "00 | 17 | 00 | 00 01 | " + SampleHex(1))));
}

// A decoded pack is written with the zip byte and block that were read, even after its records
// were decoded and changed.
TEST(ZemtraPackTest, DecodedPackIsWrittenAsRead) {
  ZemtraPack src;
  src.Pcode = 5;
  // 3 + 22 + 109 = 134 bytes, so the block travels compressed.
  src.SetRecords({Sample(3), Sample(90)});
  const auto body = Written(src);
  auto back = ReadBack<ZemtraPack>(body);
  EXPECT_EQ(back->zip, 1);
  // Read leaves the records undecoded until GetRecords asks for them.
  EXPECT_FALSE(back->records.has_value());
  const auto& first = back->GetRecords();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(&back->GetRecords(), &first);  // decoded once
  // Changing the decoded list must not reach the stored block, which is what gets written again.
  back->records->clear();
  EXPECT_EQ(ToHex(Written(*back)), ToHex(body));
}

// Records given directly are built into the block at the first write, which then stands.
TEST(ZemtraPackTest, FirstWriteBuildsTheBlockFromTheRecords) {
  ZemtraPack p;
  // Goes past SetRecords, so no block exists until the write below. Its length 17 is hex for 23,
  // that is 3 + 20 bytes.
  p.records.emplace().push_back(Sample(1));
  const auto want = Hex(std::string(kZeroHeader) + "00 | 17 | 00 | 00 01 | " + SampleHex(1));
  EXPECT_EQ(ToHex(Written(p)), ToHex(want));
  // Comes too late: the first write has fixed the block, and the second write must repeat it.
  p.records->push_back(Sample(2));
  EXPECT_EQ(ToHex(Written(p)), ToHex(want));
}

TEST(ZemtraPackTest, GetRecordsOfBlocksReadFromTheWire) {
  // The count is a signed int16, so FF FF is -1 and gives an empty list. An empty block, too, is
  // accepted as having no records.
  struct Case {
    const char* name;
    std::string body;  // after the header
    size_t count;
  } cases[] = {
      {"zip flag set but not gzip data: decoded as stored",
       "01 | 17 | 00 | 00 01 | " + SampleHex(1), 1},
      {"negative count reads nothing", "00 | 03 | 00 | FF FF", 0},
      {"empty block", "00 | 00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ReadBack<ZemtraPack>(Hex(std::string(kZeroHeader) + c.body));
    EXPECT_EQ(p->GetRecords().size(), c.count);
  }
}

TEST(ZemtraPackTest, MalformedBlocksRaise) {
  const char* cases[] = {
      "00 | 03 | 00 | 00 02",          // two records announced, none present
      "00 | 05 | 00 | 00 01 | 00 01",  // a record cut short
      "00 | 01 | 00",                  // no count
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // The outer length matches the bytes present in each case, so Read succeeds and the error must
    // come from GetRecords.
    auto p = ReadBack<ZemtraPack>(Hex(std::string(kZeroHeader) + c));
    EXPECT_THROW(p->GetRecords(), korvex::Error);
  }
}

// The int16 count holds 32767: a longer list writes its first 32767 records, matching the count.
TEST(ZemtraPackTest, RecordCountStopsAt32767) {
  std::vector<open::Zemtra> list(32768, Sample(0));
  // Marks record 32768, the one past the limit, so that it can be recognised if it is written by
  // mistake.
  list.back().Metric = "last";
  ZemtraPack p;
  p.SetRecords(std::move(list));
  const auto plain = compressutil::UnZip(p.bytes);
  ASSERT_TRUE(plain.has_value());
  // Each nameless sample takes 19 bytes; one record too many or too few would shift this size.
  ASSERT_EQ(plain->size(), 3u + 32767u * 19u);
  // 7F FF is 32767, the largest int16, high byte first.
  EXPECT_EQ((*plain)[1], 0x7F);
  EXPECT_EQ((*plain)[2], 0xFF);
  auto back = ReadBack<ZemtraPack>(Written(p));
  EXPECT_EQ(back->GetRecords().size(), 32767u);
  EXPECT_EQ(back->GetRecords().back().Metric, "");
}

TEST(ZemtraPackTest, HelpPackRoundTripThroughTheFactory) {
  open::ZemtraHelp h;
  h.Metric = "cpu";
  h.Put("help", "CPU use").Put("type", "gauge");
  auto pack = NewZemtraHelpPack();
  pack->SetRecords({h});
  pack->SetTime(7);
  // The type code 16 04 leads, and the header ends in the time 7. The block length 25 is hex for
  // 37: 3 bytes of prefix and count, 8 up to the entry count, 14 for the help entry and 12 for the
  // type entry.
  EXPECT_EQ(ToHex(ToBytesPack(*pack)),
            ToHex(Hex("16 04 | 00 00 00 00 00 00 00 00 00 00 00 00 07 | 00 | 25"
                      " | 00 | 00 01 | 00 03 63 70 75 50 01 02"
                      " 04 68 65 6C 70 32 07 43 50 55 20 75 73 65"
                      " 04 74 79 70 65 32 05 67 61 75 67 65")));
  auto back = ToPack(ToBytesPack(*pack));
  auto* got = dynamic_cast<ZemtraHelpPack*>(back.get());
  // The cast succeeds only if ToPack picked the help class from the type code.
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->GetRecords().size(), 1u);
  EXPECT_EQ(got->GetRecords()[0].ToString(), "cpu {help=CPU use,type=gauge}");
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
