/*
 * Checks the byte layout, the hash handling and the value conversion of tag count and tag log
 * packs. The layout cases write a pack and compare hex dumps, or run bytes through Read or ToPack
 * and look at the fields. The tag hash starts at 0, is filled in by the first write that has tags
 * or taken from the bytes read, and then stays, so the order of PutTag, write and Clear calls
 * decides what is expected.
 */
#include "baselib/lang/pack/TaggedPack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/lang/pack/TagLogPack.h"
#include "baselib/lang/pack/pack_testing.h"
#include "baselib/lang/value/DoubleSummary.h"
#include "baselib/lang/value/IntValue.h"
#include "baselib/lang/value/LongSummary.h"
#include "baselib/lang/value/LongValue.h"
#include "baselib/lang/value/value.h"
#include "baselib/util/hash/hash.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
using packtest::Written;

TEST(TagHashTest, KnownValues) {
  namespace hash = korvex::baselib::util::hash;
  // This value has its top bit clear and fits int64; for the single byte 61 the top bit is set, so
  // that one is compared as uint64. Empty input gives 0, the same number a pack uses for a hash
  // not computed yet.
  EXPECT_EQ(hash::Hash64(Hex("61 62 63")), int64_t{0x000000FFCADBBEC2});
  EXPECT_EQ(static_cast<uint64_t>(hash::Hash64(Hex("61"))), 0xFF00000017B7BE43u);
  EXPECT_EQ(hash::Hash64({}), 0);
}

TEST(TagCountPackTest, NoTagsWriteHashZero) {
  auto p = NewTagCountPack();
  // After the header come version 0, an empty category, the decimal hash 0 as a lone byte, and two
  // empty maps of 50 00 each. Without tags there is nothing to hash, so the field is still 0 after
  // the write.
  EXPECT_EQ(ToHex(Written(*p)),
            ToHex(Hex(std::string(kZeroHeader) + "00 | 00 | 00 | 50 00 | 50 00")));
  EXPECT_EQ(p->GetTagHash(), 0);
}

// The hash covers exactly the tag bytes that follow it, and once computed it stays.
TEST(TagCountPackTest, HashIsComputedOnceOverTheWrittenTags) {
  auto p = NewTagCountPack();
  p->Category = "c";
  p->PutTag("a", "b");
  p->Put("x", 1);
  // version | category "c" | hash of "50 01 01 01 61 32 01 62" | tags a=b | data x=1
  const std::string first = std::string(kZeroHeader) +
                            "00 | 01 63 | 08 FF 00 FF 00 5F 26 92 40 | 50 01 01 01 61 32 01 62 |"
                            " 50 01 01 01 78 14 01 01";
  EXPECT_EQ(ToHex(Written(*p)), ToHex(Hex(first)));
  EXPECT_EQ(static_cast<uint64_t>(p->GetTagHash()), 0xFF00FF005F269240u);
  EXPECT_EQ(ToHex(Written(*p)), ToHex(Hex(first)));

  p->PutTag("c", "d");
  p->Clear();
  // The tag map now holds two entries, yet the eight hash bytes are those computed for a=b alone.
  // Clear emptied just the data map, which shrinks to 50 00.
  EXPECT_EQ(ToHex(Written(*p)), ToHex(Hex(std::string(kZeroHeader) +
                                          "00 | 01 63 | 08 FF 00 FF 00 5F 26 92 40 |"
                                          " 50 01 02 01 61 32 01 62 01 63 32 01 64 | 50 00")));
  EXPECT_EQ(p->GetTag("c"), "d");
  EXPECT_EQ(p->Category, "c");
  EXPECT_TRUE(p->IsEmpty());
}

// A pack read from the wire sends the hash it came with.
TEST(TagCountPackTest, ReadKeepsTheHashItCameWith) {
  // The hash 5 is not what these tags would hash to (the case above gives FF00FF005F269240 for the
  // same map), so finding it again shows that neither Read nor the later write computes one.
  const auto bytes =
      Hex("16 01 | 00 00 00 00 00 00 00 00 00 00 00 00 00 | 07 | 01 63 | 01 05 |"
          " 50 01 01 01 61 32 01 62 | 50 01 01 01 78 28 40 00 00 00 00 00 00 00");
  std::unique_ptr<Pack> read = ToPack(bytes);
  ASSERT_EQ(read->GetPackType(), TAG_COUNT);
  auto& p = static_cast<TagCountPack&>(*read);
  EXPECT_EQ(p.GetTagHash(), 5);
  EXPECT_EQ(p.GetTag("a"), "b");
  EXPECT_EQ(p.GetFloat("x"), 2.0);
  std::vector<uint8_t> again = ToBytesPack(p);
  // Two type bytes and thirteen header bytes precede the version, which puts it at index 15.
  again[15] = 0x07;  // the version is written as 0
  EXPECT_EQ(ToHex(again), ToHex(bytes));
}

TEST(TagCountPackTest, ReadRefusesWhatIsNotAMap) {
  const char* bodies[] = {
      "00 | 00 | 00 | 32 01 61 | 50 00",  // tags as a text
      "00 | 00 | 00 | 50 00 | 00",        // data as the null value
      "00 | 00 | 00 | 50 00",             // data missing
      "00 | 00 | 00 | 50 04 7F FF FF FF | 50 00",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // Both pack types have the same body layout, so each body must fail for both. The last one
    // claims 2147483647 entries with two bytes behind the count.
    for (int16_t code : {TAG_COUNT, TAG_LOG}) {
      auto p = CreatePack(code);
      const auto bytes = Hex(std::string(kZeroHeader) + body);
      io::DataInputX in(bytes);
      EXPECT_THROW(p->Read(in), korvex::Error);
    }
  }
}

TEST(TaggedPackTest, PutConvertsByKind) {
  // PUT pastes its argument into a lambda for each pack, so Put deduces the exact type written in
  // the row. Width and sign decide the outcome: uint64 max becomes -1 in a count pack because the
  // bits are kept, while a log pack writes its digits as text.
  struct Case {
    const char* name;
    std::function<void(TagCountPack&)> put_count;
    std::function<void(TagLogPack&)> put_log;
    uint8_t count_type;
    std::string count_text;
    uint8_t log_type;
    std::string log_text;
  } cases[] = {
#define PUT(v) [](TagCountPack& p) { p.Put("k", v); }, [](TagLogPack& p) { p.Put("k", v); }
      {"uint64 max", PUT(uint64_t{0xFFFFFFFFFFFFFFFF}), value::VALUE_DECIMAL, "-1",
       value::VALUE_TEXT, "18446744073709551615"},
      {"int16 -5", PUT(int16_t{-5}), value::VALUE_DECIMAL, "-5", value::VALUE_TEXT, "-5"},
      {"uint32 max", PUT(uint32_t{0xFFFFFFFF}), value::VALUE_DECIMAL, "4294967295",
       value::VALUE_TEXT, "4294967295"},
      {"int32 -7", PUT(int32_t{-7}), value::VALUE_DECIMAL, "-7", value::VALUE_DECIMAL, "-7"},
      {"int64", PUT(int64_t{1} << 40), value::VALUE_DECIMAL, "1099511627776", value::VALUE_DECIMAL,
       "1099511627776"},
      {"int8", PUT(int8_t{-3}), value::VALUE_TEXT, "-3", value::VALUE_TEXT, "-3"},
      {"uint16", PUT(uint16_t{65535}), value::VALUE_TEXT, "65535", value::VALUE_TEXT, "65535"},
      {"null", PUT(nullptr), value::VALUE_TEXT, "<nil>", value::VALUE_TEXT, "<nil>"},
      {"true", PUT(true), value::VALUE_TEXT, "true", value::VALUE_TEXT, "true"},
      {"text", PUT("t"), value::VALUE_TEXT, "t", value::VALUE_TEXT, "t"},
      {"float", PUT(1.5f), value::VALUE_FLOAT, "1.5", value::VALUE_FLOAT, "1.5"},
      {"double", PUT(2.5), value::VALUE_DOUBLE, "2.5", value::VALUE_DOUBLE, "2.5"},
      {"value as it is", PUT(value::NewIntValue(4)), value::VALUE_DECIMAL_INT, "4",
       value::VALUE_DECIMAL_INT, "4"},
#undef PUT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagCountPack count;
    c.put_count(count);
    ASSERT_NE(count.Get("k"), nullptr);
    // The type is checked beside the text because the text alone can't tell the forms apart: int16
    // -5 prints as -5 both as a decimal and as text.
    EXPECT_EQ(count.Get("k")->GetValueType(), c.count_type);
    EXPECT_EQ(count.Get("k")->ToString(), c.count_text);
    TagLogPack log;
    c.put_log(log);
    ASSERT_NE(log.Get("k"), nullptr);
    EXPECT_EQ(log.Get("k")->GetValueType(), c.log_type);
    EXPECT_EQ(log.Get("k")->ToString(), c.log_text);
  }
}

TEST(TaggedPackTest, NumericGetters) {
  // Sum 7 over Count 2 averages 3.5, which GetLong cuts to 3; the long summary's -7 over 2 gives
  // -3.5 and -3, so the cut goes toward zero and not down.
  auto dsum = value::NewDoubleSummary();
  dsum->Sum = 7;
  dsum->Count = 2;
  auto lsum = value::NewLongSummary();
  lsum->Sum = -7;
  lsum->Count = 2;
  struct Case {
    const char* name;
    std::shared_ptr<value::Value> v;
    double f;
    int64_t l;
  } cases[] = {
      {"double 2.9", value::NewDoubleValue(2.9), 2.9, 2},
      {"double -2.9", value::NewDoubleValue(-2.9), -2.9, -2},
      {"double too large", value::NewDoubleValue(1e300), 1e300,
       std::numeric_limits<int64_t>::max()},
      {"float", value::NewFloatValue(-1.5f), -1.5, -1},
      {"decimal", value::NewDecimalValue(-9), -9, -9},
      {"int", value::NewIntValue(-4), -4, -4},
      {"long", value::NewLongValue(int64_t{1} << 40), 1099511627776.0, int64_t{1} << 40},
      {"double summary", dsum, 3.5, 3},
      {"long summary", lsum, -3.5, -3},
      {"text", value::NewTextValue("5"), 0, 0},
      {"absent", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagCountPack p;
    // A null put would be stored as a text value, so the absent case leaves the key out.
    if (c.v != nullptr) p.Put("k", c.v);
    EXPECT_EQ(p.GetFloat("k"), c.f);
    EXPECT_EQ(p.GetLong("k"), c.l);
  }
}

TEST(TagLogPackTest, RoundTrip) {
  auto p = NewTagLogPack();
  p->Time = 42;
  p->Okind = 3;
  p->Category = "app";
  p->PutTag("host", "h1");
  p->PutTagLong("pid", 12);
  p->Put("msg", "hello");
  p->Put("n", 7);
  const std::vector<uint8_t> bytes = ToBytesPack(*p);
  std::unique_ptr<Pack> read = ToPack(bytes);
  ASSERT_EQ(read->GetPackType(), TAG_LOG);
  auto& back = static_cast<TagLogPack&>(*read);
  EXPECT_EQ(back.Category, "app");
  EXPECT_EQ(back.GetTag("host"), "h1");
  // pid was put as a number, so it is read from Tags directly; GetTag gives text tags and would
  // return an empty string.
  EXPECT_EQ(back.Tags.GetLong("pid"), 12);
  EXPECT_EQ(back.Fields.GetString("msg"), "hello");
  EXPECT_EQ(back.GetLong("n"), 7);
  EXPECT_EQ(back.Okind, 3);
  // The hash travels and is not computed again.
  EXPECT_EQ(ToHex(ToBytesPack(back)), ToHex(bytes));
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
