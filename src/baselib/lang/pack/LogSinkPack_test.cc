/*
 * Pins the byte layout of a log record and the rules around it: when the tag hash is computed or
 * kept, how maps in a wrong form or cut data are read, and what clears the reuse mark. Expected
 * bytes are spelled out in hex, with bars between the parts, and follow a header of zeros unless a
 * test sets an id.
 */
#include "baselib/lang/pack/LogSinkPack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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

TEST(LogSinkPackTest, WritesTheLayout) {
  struct Case {
    const char* name;
    void (*fill)(LogSinkPack&);
    const char* body;
  } cases[] = {
      {"no tags, no fields",
       [](LogSinkPack& p) {
         p.Category = "c";
         p.Content = "x";
       },
       "00 | 01 63 | 00 | 50 00 | 00 | 01 78 | 00"},
      {"tags, empty fields, line",
       [](LogSinkPack& p) {
         p.Tags.PutString("a", "b");
         p.Line = 300;
       },
       "00 | 00 | 08 FF 00 FF 00 5F 26 92 40 | 50 01 01 01 61 32 01 62 | 02 01 2C | 00 | 00"},
      {"fields",
       [](LogSinkPack& p) {
         // A hash that is not 0 is written as it stands, here 01 05. The last group is flag 1, map
         // byte 50, count 1, key "f" and the decimal value 1.
         p.TagHash = 5;
         p.Fields.PutLong("f", 1);
       },
       "00 | 00 | 01 05 | 50 00 | 00 | 00 | 01 50 01 01 01 66 14 01 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewLogSinkPack();
    c.fill(*p);
    const std::vector<uint8_t> want = Hex(std::string(kZeroHeader) + c.body);
    EXPECT_EQ(ToHex(Written(*p)), ToHex(want));

    // Read back, the same bytes come out again.
    auto back = NewLogSinkPack();
    io::DataInputX in(want);
    back->Read(in);
    // Read must stop exactly at the end of the body, or whatever follows in a stream would be
    // misread.
    EXPECT_EQ(in.Available(), 0);
    EXPECT_EQ(ToHex(Written(*back)), ToHex(want));
  }
}

TEST(LogSinkPackTest, RoundTrip) {
  auto p = NewLogSinkPack();
  p->Pcode = 300;
  p->Oid = 7;
  p->Time = 99;
  p->Category = "#KorvexSys";
  p->Tags.PutString("file", "a.log");
  p->Line = 4096;
  p->Content = "line of text";
  p->Fields.PutString("level", "warn");
  std::unique_ptr<Pack> read = ToPack(ToBytesPack(*p));
  // The type is asserted first because the static_cast below does not check it.
  ASSERT_EQ(read->GetPackType(), PACK_LOGSINK);
  auto& back = static_cast<LogSinkPack&>(*read);
  EXPECT_EQ(back.Category, "#KorvexSys");
  // Writing filled in the hash of p itself, so the two can be compared. The next check rules out
  // that both are merely still 0.
  EXPECT_EQ(back.TagHash, p->TagHash);
  EXPECT_NE(back.TagHash, 0);
  EXPECT_TRUE(back.Tags.Equals(&p->Tags));
  EXPECT_EQ(back.Line, 4096);
  EXPECT_EQ(back.Content, "line of text");
  EXPECT_TRUE(back.Fields.Equals(&p->Fields));
  EXPECT_EQ(back.Time, 99);

  // Now the flag byte is 0 and no map follows, so the newly made pack keeps its empty Fields.
  p->Fields.Clear();
  std::unique_ptr<Pack> read2 = ToPack(ToBytesPack(*p));
  EXPECT_TRUE(static_cast<LogSinkPack&>(*read2).Fields.IsEmpty());
}

// A map slot holding anything but a map reads as the empty map, so a later write has tags.
TEST(LogSinkPackTest, NonMapReadsAsEmptyMap) {
  // Two map slots hold 00 where byte 50 would start a map: the fourth group, for the tags, and the
  // last byte, for the fields, after their flag 1.
  const auto bytes = Hex(std::string(kZeroHeader) + "00 | 00 | 00 | 00 | 00 | 01 78 | 01 00");
  auto p = NewLogSinkPack();
  p->Tags.PutString("stale", "x");
  p->Fields.PutString("stale", "x");
  io::DataInputX in(bytes);
  p->Read(in);
  EXPECT_TRUE(p->Tags.IsEmpty());
  EXPECT_TRUE(p->Fields.IsEmpty());
  EXPECT_EQ(p->Content, "x");
  // The output is not the input again: the tags now go out as a proper empty map, 50 00, and the
  // empty fields as flag 0 alone.
  EXPECT_EQ(ToHex(Written(*p)),
            ToHex(Hex(std::string(kZeroHeader) + "00 | 00 | 00 | 50 00 | 00 | 01 78 | 00")));
}

TEST(LogSinkPackTest, ReadRefusesCutAndForgedInput) {
  // The first body promises five bytes of content and has one. The second claims 2147483647 tags,
  // and the third five fields with none following.
  const char* bodies[] = {
      "00 | 00 | 00 | 50 00 | 00 | 05 78",
      "00 | 00 | 00 | 50 04 7F FF FF FF 01 61 00 | 00 | 00 | 00",
      "00 | 00 | 00 | 50 00 | 00 | 00 | 01 50 01 05",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto p = NewLogSinkPack();
    const auto bytes = Hex(std::string(kZeroHeader) + body);
    io::DataInputX in(bytes);
    EXPECT_THROW(p->Read(in), korvex::Error);
  }
}

TEST(LogSinkPackTest, ResetTagHashRecomputesGetTabAsBytesDoesNot) {
  auto p = NewLogSinkPack();
  p->Tags.PutString("a", "b");
  // 5 is not the hash of this tag, so it shows which of the two calls replaces TagHash.
  p->TagHash = 5;
  EXPECT_EQ(ToHex(p->GetTabAsBytes()), ToHex(Hex("50 01 01 01 61 32 01 62")));
  EXPECT_EQ(p->TagHash, 5);
  EXPECT_EQ(ToHex(p->ResetTagHash()), ToHex(Hex("50 01 01 01 61 32 01 62")));
  // The top bit of this hash is set, which makes the int64 negative, so it is compared as
  // unsigned.
  EXPECT_EQ(static_cast<uint64_t>(p->TagHash), 0xFF00FF005F269240u);
}

TEST(LogSinkPackTest, TransferOidToTag) {
  auto p = NewLogSinkPack();
  p->Oid = 7;
  // A hash from before the new tag must not survive, or the pack would go out with one that does
  // not match its tags.
  p->TagHash = 5;
  p->TransferOidToTag();
  EXPECT_EQ(p->Tags.GetLong("oid"), 7);
  EXPECT_FALSE(p->Tags.ContainsKey("okind"));
  EXPECT_FALSE(p->Tags.ContainsKey("onode"));
  EXPECT_EQ(p->TagHash, 0);
  // The next write hashes the new tags: "50 01 01 03 6F 69 64 14 01 07".
  EXPECT_EQ(ToHex(Written(*p)),
            ToHex(Hex("00 | 00 00 00 07 | 00 00 00 00 00 00 00 00 |"
                      " 00 | 00 | 08 00 FF FF FF 05 D7 CB 74 | 50 01 01 03 6F 69 64 14 01 07 |"
                      " 00 | 00 | 00")));
  // The second call finds "oid" already tagged, so the hash just computed has to stay.
  const int64_t hash = p->TagHash;
  p->TransferOidToTag();
  EXPECT_EQ(p->TagHash, hash);
  EXPECT_EQ(p->Tags.Size(), 1);

  p->Okind = 3;
  p->Onode = 4;
  // With "onode" already tagged as 9, the id 4 must not replace it. "okind" is still added, and
  // that one tag is enough to reset the hash.
  p->Tags.PutLong("onode", 9);
  p->TransferOidToTag();
  EXPECT_EQ(p->Tags.GetLong("okind"), 3);
  EXPECT_EQ(p->Tags.GetLong("onode"), 9);
  EXPECT_EQ(p->TagHash, 0);
}

// The reuse mark is never written, and what changes the fields it stands for clears it.
TEST(LogSinkPackTest, ReuseMarkIsNotWrittenAndClearedByChanges) {
  struct Case {
    const char* name;
    void (*change)(LogSinkPack&);
    bool kept;
  };
  const Case cases[] = {
      {"nothing", [](LogSinkPack&) {}, true},
      {"a read",
       [](LogSinkPack& p) {
         // The bytes of an empty pack will do, since Read clears the mark whatever the record
         // holds.
         LogSinkPack empty;
         const auto bytes = Written(empty);
         io::DataInputX in(bytes);
         p.Read(in);
       },
       false},
      {"ids already tagged", [](LogSinkPack& p) { p.TransferOidToTag(); }, true},
      {"an id tagged",
       [](LogSinkPack& p) {
         p.Onode = 4;
         p.TransferOidToTag();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogSinkPack p;
    // The id is tagged before the mark is set, so the case that calls TransferOidToTag again finds
    // nothing to add and keeps the mark.
    p.Oid = 7;
    p.TransferOidToTag();
    p.Content = "x";
    const auto unmarked = Written(p);
    p.ReuseMark = 9;
    EXPECT_EQ(ToHex(Written(p)), ToHex(unmarked));
    c.change(p);
    EXPECT_EQ(p.ReuseMark, c.kept ? 9u : 0u);
  }
}

TEST(LogSinkPackTest, ContentBytes) {
  auto p = NewLogSinkPack();
  p->Content = "abc";
  p->Line = 300;
  const std::vector<uint8_t> block = p->GetContentBytes();
  EXPECT_EQ(ToHex(block), ToHex(Hex("01 | 03 61 62 63 | 02 01 2C")));

  struct Case {
    const char* name;
    const char* hex;
    std::string content;
    int64_t line;
  } cases[] = {
      {"whole block", "01 03 61 62 63 02 01 2C", "abc", 300},
      {"another first byte", "02 03 61 62 63 02 01 2C", "old", 1},
      {"first byte only", "01", "old", 1},
      {"empty", "", "old", 1},
      {"line missing", "01 01 7A", "z", 1},
      {"text cut", "01 05 7A", "old", 1},
  };
  // In "line missing" the text is whole, so Content changes and Line stays 1. In "text cut" the
  // read fails before Content is assigned, so both keep their old values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = NewLogSinkPack();
    q->Content = "old";
    q->Line = 1;
    q->SetContentBytes(Hex(c.hex));
    EXPECT_EQ(q->Content, c.content);
    EXPECT_EQ(q->Line, c.line);
  }
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
