#include "baselib/io/DataOutputX.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::io {
namespace {

using test::support::Hex;
using test::support::ToHex;

std::string HexOf(DataOutputX& out) { return ToHex(out.ToByteArray()); }

TEST(DataOutputXTest, DecimalTakesShortestFormAtEveryWidthBoundary) {
  struct Case {
    int64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {1, "01 01"},
      {-1, "01 FF"},
      {127, "01 7F"},
      {128, "02 00 80"},
      {-128, "01 80"},
      {-129, "02 FF 7F"},
      {300, "02 01 2C"},
      {32767, "02 7F FF"},
      {32768, "03 00 80 00"},
      {-32768, "02 80 00"},
      {-32769, "03 FF 7F FF"},
      {8388607, "03 7F FF FF"},
      {8388608, "04 00 80 00 00"},
      {-8388608, "03 80 00 00"},
      {-8388609, "04 FF 7F FF FF"},
      {2147483647, "04 7F FF FF FF"},
      {2147483648, "05 00 80 00 00 00"},
      {-2147483648LL, "04 80 00 00 00"},
      {-2147483649LL, "05 FF 7F FF FF FF"},
      {549755813887LL, "05 7F FF FF FF FF"},
      {549755813888LL, "08 00 00 00 80 00 00 00 00"},
      {-549755813888LL, "05 80 00 00 00 00"},
      {-549755813889LL, "08 FF FF FF 7F FF FF FF FF"},
      {std::numeric_limits<int64_t>::max(), "08 7F FF FF FF FF FF FF FF"},
      {std::numeric_limits<int64_t>::min(), "08 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    DataOutputX out;
    out.WriteDecimal(c.value);
    EXPECT_EQ(HexOf(out), ToHex(Hex(c.hex)));
    EXPECT_EQ(out.Size(), static_cast<int64_t>(Hex(c.hex).size()));
    DataInputX in(out.ToByteArray());
    EXPECT_EQ(in.ReadDecimal(), c.value);
    EXPECT_EQ(in.Available(), 0);
  }
}

TEST(DataOutputXTest, FixedWidthWritesAreBigEndian) {
  struct Case {
    const char* name;
    std::function<void(DataOutputX&)> write;
    const char* hex;
  } cases[] = {
      {"byte", [](DataOutputX& o) { o.WriteByte(0xAB); }, "AB"},
      {"bool true", [](DataOutputX& o) { o.WriteBool(true); }, "01"},
      {"bool false", [](DataOutputX& o) { o.WriteBool(false); }, "00"},
      {"short", [](DataOutputX& o) { o.WriteShort(-2); }, "FF FE"},
      {"short max", [](DataOutputX& o) { o.WriteShort(32767); }, "7F FF"},
      {"ushort", [](DataOutputX& o) { o.WriteUShort(65535); }, "FF FF"},
      {"int3 drops top byte", [](DataOutputX& o) { o.WriteInt3(0x12345678); }, "34 56 78"},
      {"int3 negative", [](DataOutputX& o) { o.WriteInt3(-1); }, "FF FF FF"},
      {"int", [](DataOutputX& o) { o.WriteInt(0x01020304); }, "01 02 03 04"},
      {"int min", [](DataOutputX& o) { o.WriteInt(INT32_MIN); }, "80 00 00 00"},
      {"long5 drops top bytes", [](DataOutputX& o) { o.WriteLong5(0x123456789ABCDEF0LL); },
       "78 9A BC DE F0"},
      {"long5 min", [](DataOutputX& o) { o.WriteLong5(-549755813888LL); }, "80 00 00 00 00"},
      {"long", [](DataOutputX& o) { o.WriteLong(0x0102030405060708LL); },
       "01 02 03 04 05 06 07 08"},
      {"long -2", [](DataOutputX& o) { o.WriteLong(-2); }, "FF FF FF FF FF FF FF FE"},
      {"float 1", [](DataOutputX& o) { o.WriteFloat(1.0f); }, "3F 80 00 00"},
      {"float -2.5", [](DataOutputX& o) { o.WriteFloat(-2.5f); }, "C0 20 00 00"},
      {"double 1", [](DataOutputX& o) { o.WriteDouble(1.0); }, "3F F0 00 00 00 00 00 00"},
      {"double 0.1", [](DataOutputX& o) { o.WriteDouble(0.1); }, "3F B9 99 99 99 99 99 9A"},
      {"text empty", [](DataOutputX& o) { o.WriteText(""); }, "00"},
      {"text", [](DataOutputX& o) { o.WriteText("abc"); }, "03 61 62 63"},
      {"text utf-8 as stored", [](DataOutputX& o) { o.WriteText("\xC3\xA9"); }, "02 C3 A9"},
      {"text short length empty", [](DataOutputX& o) { o.WriteTextShortLength(""); }, "00 00"},
      {"text short length", [](DataOutputX& o) { o.WriteTextShortLength("ab"); }, "00 02 61 62"},
      {"int bytes empty", [](DataOutputX& o) { o.WriteIntBytes({}); }, "00 00 00 00"},
      {"int bytes", [](DataOutputX& o) { o.WriteIntBytes(Hex("0A 0B")); }, "00 00 00 02 0A 0B"},
      {"short bytes empty", [](DataOutputX& o) { o.WriteShortBytes({}); }, "00 00"},
      {"short bytes", [](DataOutputX& o) { o.WriteShortBytes(Hex("0A")); }, "00 01 0A"},
      {"bytes", [](DataOutputX& o) { o.WriteBytes(Hex("01 02 03")); }, "01 02 03"},
      {"write range", [](DataOutputX& o) { o.Write(Hex("01 02 03 04"), 1, 2); }, "02 03"},
      {"short array",
       [](DataOutputX& o) {
         o.WriteShortArray(std::vector<int16_t>{1, -1});
       },
       "00 02 | 00 01 | FF FF"},
      {"int array", [](DataOutputX& o) { o.WriteIntArray(std::vector<int32_t>{-2}); },
       "00 01 | FF FF FF FE"},
      {"long array", [](DataOutputX& o) { o.WriteLongArray(std::vector<int64_t>{1}); },
       "00 01 | 00 00 00 00 00 00 00 01"},
      {"float array", [](DataOutputX& o) { o.WriteFloatArray(std::vector<float>{1.0f}); },
       "00 01 | 3F 80 00 00"},
      {"double array", [](DataOutputX& o) { o.WriteDoubleArray(std::vector<double>{1.0}); },
       "00 01 | 3F F0 00 00 00 00 00 00"},
      {"text array",
       [](DataOutputX& o) {
         o.WriteTextArray(std::vector<std::string>{"a", "", "bc"});
       },
       "00 03 | 01 61 | 00 | 02 62 63"},
      {"empty arrays write the count 0",
       [](DataOutputX& o) {
         o.WriteShortArray({});
         o.WriteIntArray({});
         o.WriteLongArray({});
         o.WriteFloatArray({});
         o.WriteDoubleArray({});
         o.WriteTextArray({});
       },
       "00 00 | 00 00 | 00 00 | 00 00 | 00 00 | 00 00"},
      {"chained", [](DataOutputX& o) { o.WriteByte(1).WriteDecimal(300).WriteText("x"); },
       "01 | 02 01 2C | 01 78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataOutputX out;
    c.write(out);
    EXPECT_EQ(HexOf(out), ToHex(Hex(c.hex)));
    EXPECT_EQ(out.Size(), static_cast<int64_t>(Hex(c.hex).size()));
  }
}

TEST(DataOutputXTest, BlobPrefixByLength) {
  struct Case {
    size_t n;
    const char* prefix;
  } cases[] = {
      {0, "00"},         {1, "01"},           {253, "FD"},
      {254, "FF 00 FE"}, {65535, "FF FF FF"}, {65536, "FE 00 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<uint8_t> blob(c.n);
    for (size_t i = 0; i < c.n; i++) blob[i] = static_cast<uint8_t>(i * 7);
    DataOutputX out;
    out.WriteBlob(blob);
    const auto prefix = Hex(c.prefix);
    const auto& bytes = out.ToByteArray();
    ASSERT_EQ(bytes.size(), prefix.size() + c.n);
    EXPECT_EQ(ToHex(bytes.data(), prefix.size()), ToHex(prefix));
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), bytes.begin() + prefix.size()));
    EXPECT_EQ(out.Size(), static_cast<int64_t>(bytes.size()));

    DataInputX in(bytes);
    EXPECT_EQ(in.ReadBlob(), blob);
    EXPECT_EQ(in.Available(), 0);

    const std::string text(blob.begin(), blob.end());
    DataOutputX text_out;
    text_out.WriteText(text);
    EXPECT_EQ(text_out.ToByteArray(), bytes);
    DataInputX text_in(text_out.ToByteArray());
    EXPECT_EQ(text_in.ReadText(), text);

    // Into a recycled buffer whose old bytes are room enough, a long one goes in without growing
    // it: the same bytes, and none of the old ones after them.
    DataOutputX recycled(std::vector<uint8_t>(c.n + 64, 0xEE));
    recycled.WriteByte(0x11).WriteBlob(blob);
    std::vector<uint8_t> want{0x11};
    want.insert(want.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(recycled.ToByteArray(), want);
    EXPECT_EQ(recycled.Size(), static_cast<int64_t>(want.size()));
  }
}

// Short texts are moved in overlapping words whose width depends on the length; every byte must
// land in its place at each length where the moves change, with nothing of the slack left behind.
TEST(DataOutputXTest, ShortTextsKeepEveryByteAtEachCopyWidth) {
  for (size_t n = 0; n <= 40; n++) {
    SCOPED_TRACE(n);
    std::string text(n, '\0');
    for (size_t i = 0; i < n; i++) text[i] = static_cast<char>('A' + i);
    std::vector<uint8_t> want{static_cast<uint8_t>(n)};
    want.insert(want.end(), text.begin(), text.end());
    want.push_back(0xEE);

    DataOutputX out;
    out.WriteText(text).WriteByte(0xEE);
    EXPECT_EQ(out.ToByteArray(), want);
  }
}

// The bytes of `write` after `lead` bytes, into a recycled buffer of `room` bytes and no more.
std::vector<uint8_t> WrittenAtTheEnd(size_t room, size_t lead,
                                     const std::function<void(DataOutputX&)>& write) {
  std::vector<uint8_t> recycled(room, 0x99);
  recycled.shrink_to_fit();
  DataOutputX out(std::move(recycled));
  for (size_t i = 0; i < lead; i++) out.WriteByte(0xEE);
  write(out);
  return out.TakeByteArray();
}

// A recycled buffer is taken as room up to its last byte, and fields are stored as whole words:
// a field that ends near that edge must neither spill past the allocation (which the address
// sanitizer reports) nor lose a byte, whichever of its word stores reaches furthest.
TEST(DataOutputXTest, FieldsNearTheEndOfARecycledBufferStayInsideIt) {
  struct Case {
    const char* name;
    std::function<void(DataOutputX&)> write;
    const char* hex;
  } cases[] = {
      {"decimal 0", [](DataOutputX& o) { o.WriteDecimal(0); }, "00"},
      {"decimal 1", [](DataOutputX& o) { o.WriteDecimal(1); }, "01 01"},
      {"decimal min", [](DataOutputX& o) { o.WriteDecimal(std::numeric_limits<int64_t>::min()); },
       "08 80 00 00 00 00 00 00 00"},
      {"byte", [](DataOutputX& o) { o.WriteByte(0xAB); }, "AB"},
      {"long", [](DataOutputX& o) { o.WriteLong(0x0102030405060708LL); },
       "01 02 03 04 05 06 07 08"},
      {"text empty", [](DataOutputX& o) { o.WriteText(""); }, "00"},
      {"text 3", [](DataOutputX& o) { o.WriteText("abc"); }, "03 61 62 63"},
      {"text 8", [](DataOutputX& o) { o.WriteText("abcdefgh"); }, "08 61 62 63 64 65 66 67 68"},
      {"text 17", [](DataOutputX& o) { o.WriteText("abcdefghijklmnopq"); },
       "11 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71"},
  };
  for (const auto& c : cases) {
    const auto field = Hex(c.hex);
    for (size_t room = 0; room <= 24; room++) {
      for (size_t lead = 0; lead <= room; lead++) {
        SCOPED_TRACE(std::string(c.name) + " room " + std::to_string(room) + " lead " +
                     std::to_string(lead));
        std::vector<uint8_t> want(lead, 0xEE);
        want.insert(want.end(), field.begin(), field.end());
        ASSERT_EQ(ToHex(WrittenAtTheEnd(room, lead, c.write)), ToHex(want));
      }
    }
  }
}

// Every small field shares one check against the end, made for the widest of them (a 32-byte
// text, whose words reach 33 bytes past its start): the widest texts and an empty one, written
// where the buffer ends just before, at or past that width, must stay inside it and keep their
// bytes, whether room is made or not.
TEST(DataOutputXTest, WidestShortTextsAtTheEndOfARecycledBuffer) {
  const std::string text32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"empty", ""}, {"17", text32.substr(0, 17)}, {"32", text32}};
  for (const auto& c : cases) {
    for (size_t room = 30; room <= 50; room++) {
      for (size_t lead : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}}) {
        SCOPED_TRACE(std::string(c.name) + " room " + std::to_string(room) + " lead " +
                     std::to_string(lead));
        std::vector<uint8_t> want(lead, 0xEE);
        want.push_back(static_cast<uint8_t>(c.text.size()));
        for (char ch : c.text) want.push_back(static_cast<uint8_t>(ch));
        want.push_back(0xEE);
        const auto write = [&](DataOutputX& o) { o.WriteText(c.text).WriteByte(0xEE); };
        ASSERT_EQ(ToHex(WrittenAtTheEnd(room, lead, write)), ToHex(want));
      }
    }
  }
}

// The 16-bit fields cannot carry more; a longer value is cut so the count matches what follows.
TEST(DataOutputXTest, OverlongShortLengthsAndArraysAreCutToWhatTheCountCarries) {
  const std::vector<uint8_t> big(65536, 0x5A);
  DataOutputX out;
  out.WriteShortBytes(big);
  out.WriteTextShortLength(std::string(65537, 'q'));
  out.WriteIntArray(std::vector<int32_t>(32768, 7));
  out.WriteByte(0xEE);
  const auto& bytes = out.ToByteArray();
  EXPECT_EQ(ToHex(bytes.data(), 2), "FF FF");
  EXPECT_EQ(bytes.size(), 2 + 65535 + 2 + 65535 + 2 + 32767 * 4 + 1);

  DataInputX in(bytes);
  EXPECT_EQ(in.ReadShortBytes(), std::vector<uint8_t>(65535, 0x5A));
  EXPECT_EQ(in.ReadTextShortLength(), std::string(65535, 'q'));
  EXPECT_EQ(in.ReadIntArray(), std::vector<int32_t>(32767, 7));
  EXPECT_EQ(in.ReadByte(), 0xEE);
}

TEST(DataOutputXTest, WriteOutsideTheArrayRaises) {
  DataOutputX out;
  const auto src = Hex("01 02 03");
  EXPECT_THROW(out.Write(src, 2, 2), Error);
  EXPECT_THROW(out.Write(src, -1, 1), Error);
  EXPECT_EQ(out.Size(), 0);
}

TEST(DataOutputXTest, HeaderFramesTheBodyAndCountsItTwice) {
  DataOutputX out;
  out.WriteBytes(Hex("00 01 02 03 04 05 06 07 08 09"));
  out.WriteHeader(0x0A, 0x0B, 0x0102030405060708LL, -1);
  EXPECT_EQ(HexOf(out), ToHex(Hex("0A | 0B | 01 02 03 04 05 06 07 08 | FF FF FF FF FF FF FF FF |"
                                  "00 00 00 0A | 00 01 02 03 04 05 06 07 08 09")));
  EXPECT_EQ(out.ToByteArray().size(), 32u);
  EXPECT_EQ(out.Size(), 42);

  DataOutputX one_way;
  one_way.WriteBytes(Hex("00 01 02 03 04 05 06 07 08 09"));
  one_way.WriteOneWayHeader(0x0A, 0x0B, 0x0102030405060708LL, -1);
  EXPECT_EQ(one_way.ToByteArray(), out.ToByteArray());
  EXPECT_EQ(one_way.Size(), 42);

  DataOutputX secure;
  secure.WriteByte(0xCC);
  secure.WriteSecureHeader(1, 2, 3, -2, 0x11223344);
  EXPECT_EQ(HexOf(secure), ToHex(Hex("01 | 02 | 00 00 00 00 00 00 00 03 | FF FF FF FE |"
                                     "11 22 33 44 | 00 00 00 01 | CC")));
  EXPECT_EQ(secure.Size(), 1 + 23);
}

TEST(DataOutputXTest, ReusesAndHandsOverItsBufferWithoutCopying) {
  std::vector<uint8_t> recycled(64, 0x99);  // stale content from the last use
  recycled.reserve(256);
  const uint8_t* storage = recycled.data();

  DataOutputX out(std::move(recycled));
  EXPECT_EQ(out.ToByteArray().size(), 0u);
  out.WriteInt(1).WriteText("abc");
  EXPECT_EQ(out.ToByteArray().data(), storage);
  EXPECT_EQ(out.Size(), 8);

  // Reserving moves the storage; what was written and the room go with it.
  DataOutputX grown(std::vector<uint8_t>(8, 0x99));
  grown.WriteShort(0x0102);
  grown.Reserve(4096);
  grown.WriteText("ab").WriteLong(-1);
  EXPECT_EQ(ToHex(grown.ToByteArray()), "01 02 02 61 62 FF FF FF FF FF FF FF FF");
  DataOutputX fresh;
  fresh.Reserve(64);
  fresh.WriteDecimal(300);
  EXPECT_EQ(HexOf(fresh), "02 01 2C");

  // Without a look in between the stale bytes are written over and cut off, never shown.
  DataOutputX again(std::vector<uint8_t>(64, 0x99));
  again.WriteDecimal(0).WriteText("ab");
  DataOutputX copy(again);  // what was written, without the stale room
  EXPECT_EQ(ToHex(again.TakeByteArray()), "00 02 61 62");
  EXPECT_EQ(ToHex(copy.TakeByteArray()), "00 02 61 62");

  std::vector<uint8_t> taken = out.TakeByteArray();
  EXPECT_EQ(taken.data(), storage);
  EXPECT_EQ(ToHex(taken), "00 00 00 01 03 61 62 63");
  EXPECT_TRUE(out.ToByteArray().empty());
  EXPECT_EQ(out.Size(), 8);
  out.WriteByte(1);
  EXPECT_EQ(ToHex(out.ToByteArray()), "01");
  EXPECT_EQ(out.Size(), 9);
}

// A recycled buffer that falls short grows its room in steps, small at first and doubling while
// the writer goes on; written past its end many times over, and then recycled again at the length
// it reached (its last fields make room once more), it must keep every byte of the layout.
TEST(DataOutputXTest, RecycledBufferOutgrownStepByStepKeepsEveryByte) {
  std::vector<uint8_t> want;
  for (uint32_t i = 0; i < 5000; i++) {
    for (int k = 3; k >= 0; k--) want.push_back(static_cast<uint8_t>(i >> (8 * k)));
    if (i % 100 == 0) {
      want.push_back(0);  // zero is its length byte alone
    } else {
      want.push_back(1);
      want.push_back(static_cast<uint8_t>(i % 100));
    }
  }
  std::vector<uint8_t> buf(1000, 0x99);
  buf.shrink_to_fit();
  for (int use = 0; use < 2; use++) {
    SCOPED_TRACE(use);
    DataOutputX out(std::move(buf));
    for (uint32_t i = 0; i < 5000; i++) {
      out.WriteInt(static_cast<int32_t>(i)).WriteDecimal(i % 100);
    }
    buf = out.TakeByteArray();
    ASSERT_EQ(buf, want);
  }
}

// The writer stores small fields into room it made ahead and inserts long ones; the bytes must
// be the layout's whatever the order, checked against an encoder written out from the layout.
TEST(DataOutputXTest, LongMixMatchesTheLayoutAcrossItsRoom) {
  std::vector<uint8_t> want;
  auto be = [&](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) want.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto blob = [&](size_t n, uint8_t fill) {
    if (n <= 253) {
      be(n, 1);
    } else if (n <= 65535) {
      be(0xFF, 1), be(n, 2);
    } else {
      be(0xFE, 1), be(n, 4);
    }
    want.insert(want.end(), n, fill);
  };
  const int64_t decimals[] = {0,        -1,        127,          -129,     40000,
                              -8388609, 1LL << 39, -(1LL << 40), INT64_MIN};
  const size_t blob_sizes[] = {0, 1, 253, 254, 700, 65535, 65536, 3000};

  DataOutputX out;
  for (int i = 0; i < 400; i++) {
    const int64_t d = decimals[i % 9];
    const size_t n = i % 5 == 0 ? blob_sizes[(i / 5) % 8] : static_cast<size_t>(i % 40);
    const std::vector<uint8_t> b(n, static_cast<uint8_t>(i));
    out.WriteDecimal(d).WriteBlob(b);
    const uint64_t m = static_cast<uint64_t>(d ^ (d >> 63));
    const int len = d == 0 ? 0 : (std::bit_width(m) / 8 + 1 > 5 ? 8 : std::bit_width(m) / 8 + 1);
    be(static_cast<uint64_t>(len), 1), be(static_cast<uint64_t>(d), len);
    blob(n, static_cast<uint8_t>(i));

    out.WriteInt3(-i).WriteLong5(i * 1000003LL).WriteShort(static_cast<int16_t>(i));
    be(static_cast<uint64_t>(-i), 3), be(static_cast<uint64_t>(i * 1000003LL), 5), be(i, 2);
    out.WriteBytes(std::vector<uint8_t>(static_cast<size_t>(i % 600), 0xAB));
    want.insert(want.end(), static_cast<size_t>(i % 600), 0xAB);

    if (i % 97 == 0) {  // looking at the bytes midway changes nothing that follows
      ASSERT_EQ(out.ToByteArray(), want) << i;
      ASSERT_EQ(out.Size(), static_cast<int64_t>(want.size()));
    }
  }
  EXPECT_EQ(out.ToByteArray(), want);
  EXPECT_EQ(out.Size(), static_cast<int64_t>(want.size()));

  DataOutputX copy(out);
  DataOutputX moved(std::move(out));
  copy.WriteByte(1);
  moved.WriteByte(2);
  want.push_back(1);
  EXPECT_EQ(copy.ToByteArray(), want);
  want.back() = 2;
  EXPECT_EQ(moved.TakeByteArray(), want);
  EXPECT_EQ(moved.Size(), static_cast<int64_t>(want.size()));
  out = DataOutputX();
  out.WriteByte(3);  // a moved-from writer starts empty
  EXPECT_EQ(HexOf(out), "03");
}

}  // namespace
}  // namespace korvex::baselib::io
