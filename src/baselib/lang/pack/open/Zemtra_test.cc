/*
 * Compares the byte forms of Zemtra and ZemtraHelp with hex texts and reads them back. The cases
 * centre on the edges of the format: the one-byte label count, a count of 0, input that ends early
 * and a property that is not a map. Where input is read to its end, a check that nothing remains
 * shows that Read takes as many bytes as Write puts out.
 */
#include "baselib/lang/pack/open/Zemtra.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/open/ZemtraHelp.h"
#include "baselib/lang/pack/open/open.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack::open {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

// Serves both record types, since each has a const Write.
template <class R>
std::vector<uint8_t> Bytes(const R& r) {
  io::DataOutputX out;
  r.Write(out);
  return out.TakeByteArray();
}

TEST(ZemtraTest, WritesTheRecordForm) {
  struct Case {
    const char* name;
    Zemtra sample;
    const char* bytes;
  } cases[] = {
      {"no labels", NewZemtraWithLabel("m", 1, 1.5, {}),
       "00 | 01 6D | 00 | 00 00 00 00 00 00 00 01 | 3F F8 00 00 00 00 00 00"},
      {"two labels in order", NewZemtraWithLabel("m", -1, -2, {{"a", "b"}, {"c", ""}}),
       "00 | 01 6D | 02 | 01 61 01 62 | 01 63 00 | FF FF FF FF FF FF FF FF"
       " | C0 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubles are in IEEE form, high byte first: 1.5 is 3F F8 and six zero bytes, -2 is C0 and
    // seven. Timestamp -1 is eight FF bytes.
    const auto bytes = Bytes(c.sample);
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(c.bytes)));
    io::DataInputX in(bytes);
    Zemtra back;
    back.Read(in);
    EXPECT_EQ(back.Metric, c.sample.Metric);
    EXPECT_EQ(back.timestamp, c.sample.timestamp);
    EXPECT_EQ(back.val, c.sample.val);
    // Stops the test on a mismatch, because the loop below indexes both lists up to this size.
    ASSERT_EQ(back.label.size(), c.sample.label.size());
    for (size_t i = 0; i < back.label.size(); ++i) {
      EXPECT_EQ(back.label[i].String(), c.sample.label[i].String());
    }
    EXPECT_EQ(in.Available(), 0);
  }
}

TEST(ZemtraTest, AddLabelKeepsDuplicateKeys) {
  Zemtra z = NewZemtra();
  z.Metric = "m";
  z.AddLabel("k", "1");
  z.AddLabel("k", "2");
  z.SetVal(0.25);
  z.timestamp = 1700000000123;
  // Timestamp 1700000000123 is 18BCFE5687B in hex, and 0.25 starts with 3F D0.
  EXPECT_EQ(ToHex(Bytes(z)), ToHex(Hex("00 | 01 6D | 02 | 01 6B 01 31 | 01 6B 01 32"
                                       " | 00 00 01 8B CF E5 68 7B | 3F D0 00 00 00 00 00 00")));
  EXPECT_EQ(z.String(), "m {k=1,k=2} 20231114 22:13:20.123 value: 0.250000");
}

// The count byte holds 255: a sample with more writes its first 255 labels, so the count always
// matches the labels that follow.
TEST(ZemtraTest, LabelCountStopsAt255) {
  // 254 and 255 fit the count byte; without the limit, 256 would wrap to 0 and 300 to 44.
  for (int n : {254, 255, 256, 300}) {
    SCOPED_TRACE(n);
    Zemtra z;
    for (int i = 0; i < n; ++i) z.AddLabel(std::to_string(i), "");
    const auto bytes = Bytes(z);
    const int written = n < MAX_LABELS ? n : static_cast<int>(MAX_LABELS);
    // Metric is empty, so byte 0 is the version, byte 1 the text length 0 and byte 2 the label
    // count.
    EXPECT_EQ(bytes[2], written);
    io::DataInputX in(bytes);
    Zemtra back;
    back.Read(in);
    ASSERT_EQ(back.label.size(), static_cast<size_t>(written));
    // Keys are the numbers from 0 up, so for 300 labels the last key read is 254, which shows that
    // the first ones were kept.
    EXPECT_EQ(back.label.back().Key, std::to_string(written - 1));
    EXPECT_EQ(in.Available(), 0);
  }
}

// A count of 0 leaves the labels as they were; a later count replaces them.
TEST(ZemtraTest, ReadWithoutLabelsKeepsTheList) {
  Zemtra z;
  z.AddLabel("old", "1");
  const auto none = Hex("00 | 00 | 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00");
  io::DataInputX in(none);
  z.Read(in);
  ASSERT_EQ(z.label.size(), 1u);
  const auto one =
      Hex("00 | 00 | 01 | 01 6E 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00");
  io::DataInputX in2(one);
  z.Read(in2);
  ASSERT_EQ(z.label.size(), 1u);
  // The size is still 1 because the new label took the place of the old one and was not appended.
  EXPECT_EQ(z.label[0].Key, "n");
}

TEST(ZemtraTest, ShortInputRaises) {
  const char* cases[] = {
      "",
      "00",
      "00 | 01 6D | FF | 01 61 01 62",
      "00 | 01 6D | 00 | 00 00 00 00 00 00 00 01",
  };
  // The input ends in turn before the version, before Metric, after one of 255 announced labels
  // and before val.
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    const auto bytes = Hex(c);
    io::DataInputX in(bytes);
    Zemtra z;
    EXPECT_THROW(z.Read(in), korvex::Error);
  }
}

TEST(ZemtraHelpTest, WritesTheRecordFormWithPropertiesInOrder) {
  ZemtraHelp h = NewZemtraHelp();
  h.Metric = "m";
  h.Put("type", "x").Put("help", "h").Put("type", "gauge");  // type keeps its place
  const auto bytes = Bytes(h);
  // 50 is 80 in hex and 01 02 the count of two entries; each entry is the key text, the byte 32
  // and the value text.
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("00 | 01 6D | 50 | 01 02"
                                    " | 04 74 79 70 65 | 32 05 67 61 75 67 65"
                                    " | 04 68 65 6C 70 | 32 01 68")));
  io::DataInputX in(bytes);
  ZemtraHelp back;
  back.Read(in);
  EXPECT_EQ(back.Metric, "m");
  ASSERT_NE(back.property, nullptr);
  EXPECT_EQ(back.ToString(), "m {type=gauge,help=h}");
}

// A property byte other than 80 gives an empty map, which later puts fill; writing that record
// again sends an empty map.
TEST(ZemtraHelpTest, OtherPropertyCodeGivesAnEmptyMap) {
  const auto bytes = Hex("00 | 01 6D | 00");
  io::DataInputX in(bytes);
  ZemtraHelp h;
  // This entry must be gone after Read, which replaces the map and does not add to it.
  h.Put("help", "stale");
  h.Read(in);
  EXPECT_EQ(ToHex(Bytes(h)), ToHex(Hex("00 | 01 6D | 50 00")));
  h.Put("type", "gauge");
  EXPECT_EQ(ToHex(Bytes(h)),
            ToHex(Hex("00 | 01 6D | 50 | 01 01 | 04 74 79 70 65 | 32 05 67 61 75 67 65")));
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::open
