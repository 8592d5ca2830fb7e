/*
 * Checks the value kinds through their public behaviour: wire layout, creation by code, ordering,
 * equality and summary arithmetic. Most tests walk a table of cases, each traced by name or code
 * so that a failure points to its row. Expected bytes are spelled out by hand rather than taken
 * from the writer, so a mistake shared by reader and writer still shows. The small helpers build
 * summaries and serialise values for the tests that follow.
 */
#include "baselib/lang/value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/value/BlobValue.h"
#include "baselib/lang/value/BoolValue.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/DoubleSummary.h"
#include "baselib/lang/value/DoubleValue.h"
#include "baselib/lang/value/FloatArray.h"
#include "baselib/lang/value/FloatValue.h"
#include "baselib/lang/value/IP4Value.h"
#include "baselib/lang/value/IntArray.h"
#include "baselib/lang/value/IntMapValue.h"
#include "baselib/lang/value/IntValue.h"
#include "baselib/lang/value/ListValue.h"
#include "baselib/lang/value/LongArray.h"
#include "baselib/lang/value/LongSummary.h"
#include "baselib/lang/value/LongValue.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/TextArray.h"
#include "baselib/lang/value/TextHashValue.h"
#include "baselib/lang/value/TextValue.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::value {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

// Uses a new output for each call, so the result holds this value alone, its code byte included.
std::vector<uint8_t> Written(const Value& v) {
  io::DataOutputX out;
  WriteValue(out, v);
  return out.ToByteArray();
}

// Sets the fields directly instead of going through Add, so a case can hold combinations that
// adding would not give, such as a minimum of 1 in a summary that would otherwise have started at
// 0.
std::shared_ptr<DoubleSummary> MakeDoubleSummary(double sum, int32_t count, double min,
                                                 double max) {
  auto s = NewDoubleSummary();
  s->Sum = sum;
  s->Count = count;
  s->Min = min;
  s->Max = max;
  return s;
}

// Signed 64-bit counterpart of the helper above. The fields need not agree with each other: later
// cases use a count of 0 with a sum of 10, or a minimum of 9 with a sum of 3.
std::shared_ptr<LongSummary> MakeLongSummary(int64_t sum, int32_t count, int64_t min, int64_t max) {
  auto s = NewLongSummary();
  s->Sum = sum;
  s->Count = count;
  s->Min = min;
  s->Max = max;
  return s;
}

// Every kind written through WriteValue, against the layout written out by hand.
TEST(ValueTest, EveryKindWritesItsLayoutAndReadsBack) {
  struct Case {
    const char* name;
    std::shared_ptr<Value> value;
    const char* hex;
  };
  // The list mixes two kinds to show that each element carries its own code. Its bytes are the
  // count 2 as a decimal (01 02), the number 1 as a decimal value (14 01 01) and the text as 32 01
  // 78.
  auto list = NewListValue();
  list->AddLong(1);
  list->AddString("x");
  auto imap = NewIntMapValue();
  // The key is written as four plain bytes without a type code, while the mapped value has one: 00
  // 00 00 07, then 0A 01.
  imap->Put(7, NewBoolValue(true));
  // The bars set the code and the fields apart for the reader. A decimal body is a length byte and
  // that many big-endian bytes: 300 is 0x012C, hence 02 01 2C, -1 fits in one byte as 01 FF, and 0
  // is the length 0 alone. The int and long kinds spend their fixed 4 and 8 bytes on the same 300.
  const Case cases[] = {
      {"null", NULL_VALUE(), "00"},
      {"bool true", NewBoolValue(true), "0A 01"},
      {"bool false", NewBoolValue(false), "0A 00"},
      {"decimal 300", NewDecimalValue(300), "14 | 02 01 2C"},
      {"decimal 0", NewDecimalValue(0), "14 | 00"},
      {"decimal -1", NewDecimalValue(-1), "14 | 01 FF"},
      {"int 300", NewIntValue(300), "15 | 00 00 01 2C"},
      {"long 300", NewLongValue(300), "16 | 00 00 00 00 00 00 01 2C"},
      {"float 1.5", NewFloatValue(1.5f), "1E | 3F C0 00 00"},
      {"double 1.5", NewDoubleValue(1.5), "28 | 3F F8 00 00 00 00 00 00"},
      {"double summary", MakeDoubleSummary(3, 2, 1, 2),
       "2D | 40 08 00 00 00 00 00 00 | 00 00 00 02 | 3F F0 00 00 00 00 00 00 |"
       " 40 00 00 00 00 00 00 00"},
      {"long summary", MakeLongSummary(3, 2, -1, 2),
       "2E | 00 00 00 00 00 00 00 03 | 00 00 00 02 | FF FF FF FF FF FF FF FF |"
       " 00 00 00 00 00 00 00 02"},
      {"text", NewTextValue("ab"), "32 | 02 61 62"},
      {"empty text", NewTextValue(""), "32 | 00"},
      {"text hash", NewTextHashValue(-1), "33 | FF FF FF FF"},
      {"blob", NewBlobValue({1, 2, 3}), "3C | 03 01 02 03"},
      {"empty blob", NewBlobValue({}), "3C | 00"},
      {"ip4", NewIP4Value({10, 0, 0, 1}), "3D | 0A 00 00 01"},
      {"list", list, "46 | 01 02 | 14 01 01 | 32 01 78"},
      {"int array", NewIntArray({1, -1}), "47 | 00 02 | 00 00 00 01 | FF FF FF FF"},
      {"float array", NewFloatArray({1.5f}), "48 | 00 01 | 3F C0 00 00"},
      {"text array", NewTextArray({"a", ""}), "49 | 00 02 | 01 61 | 00"},
      {"long array", NewLongArray({2}), "4A | 00 01 | 00 00 00 00 00 00 00 02"},
      {"empty long array", NewLongArray({}), "4A | 00 00"},
      {"int map", imap, "51 | 01 01 | 00 00 00 07 | 0A 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Hex(c.hex);
    // Both sides pass through ToHex, so the spacing and bars of the table do not matter and a
    // mismatch prints as readable bytes.
    EXPECT_EQ(ToHex(Written(*c.value)), ToHex(want));
    io::DataInputX in(want);
    const auto back = ReadValue(in);
    // Nothing may be left over: a reader that stops early would misplace whatever value comes next
    // in a stream.
    EXPECT_EQ(in.Available(), 0);
    EXPECT_EQ(back->GetValueType(), c.value->GetValueType());
    EXPECT_TRUE(back->Equals(c.value.get()));
    // Writing the value again covers what Equals leaves out, such as the minimum and maximum of a
    // summary.
    EXPECT_EQ(ToHex(Written(*back)), ToHex(want));
  }
}

// Each listed code must give an object that reports the same code, which catches a factory branch
// returning the wrong kind.
TEST(ValueTest, FactoryMakesEmptyValues) {
  for (int code : {10, 20, 21, 22, 30, 40, 45, 46, 50, 51, 60, 61, 70, 71, 72, 73, 74, 80, 81}) {
    SCOPED_TRACE(code);
    const auto v = CreateValue(static_cast<uint8_t>(code));
    EXPECT_EQ(v->GetValueType(), code);
  }
  // Comparing shared pointers compares addresses, so this asks for the one shared instance, not
  // merely for another null.
  EXPECT_EQ(CreateValue(0), NULL_VALUE());
  // Empty does not mean the same body for each kind: an address still writes four zero bytes, a
  // blob writes one length byte of 0, and a text array writes a 16-bit count of 0.
  EXPECT_EQ(ToHex(Written(*CreateValue(61))), "3D 00 00 00 00");
  EXPECT_EQ(ToHex(Written(*CreateValue(60))), "3C 00");
  EXPECT_EQ(ToHex(Written(*CreateValue(73))), "49 00 00");
  const auto bytes = Hex("00");
  io::DataInputX in(bytes);
  EXPECT_EQ(ReadValue(in), NULL_VALUE());  // the shared instance itself
}

TEST(ValueTest, UnknownCodeRaisesWithTheCodeAsCharacter) {
  struct Case {
    uint8_t code;
    std::string text;
  };
  // 200 is 0xC8, above the ASCII range, so UTF-8 splits its bits over two bytes, C3 88; 255
  // likewise gives C3 BF. 47 has a named constant but no kind, so it is refused like the others.
  const Case cases[] = {{47, "unknown value : /"},
                        {1, std::string("unknown value : \x01")},
                        {200, "unknown value : \xC3\x88"},
                        {255, "unknown value : \xC3\xBF"},
                        {82, "unknown value : R"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // The two bytes after the code stand in for a body; they let the final check tell whether the
    // failed read touched it.
    const std::vector<uint8_t> bytes = {c.code, 0x01, 0x02};
    io::DataInputX in(bytes);
    try {
      (void)ReadValue(in);
      // Reached only when the read returns normally, so a missing error fails the test instead of
      // skipping the message check.
      ADD_FAILURE() << "no error";
    } catch (const korvex::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(in.Available(), 2);  // just after the code byte
  }
}

TEST(ValueTest, BoolReadsOnlyOneAsTrue) {
  for (uint8_t b : {0, 2, 0xFF}) {
    const std::vector<uint8_t> bytes = {10, b};
    io::DataInputX in(bytes);
    // The reference is used within the same full expression, while the temporary shared pointer
    // still keeps the value alive.
    EXPECT_FALSE(static_cast<const BoolValue&>(*ReadValue(in)).Val);
  }
}

TEST(ValueTest, CompareToOrdersByKindAndValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::shared_ptr<Value> a;
    std::shared_ptr<Value> b;
    int32_t want;
  };
  // Different kinds give the code difference modulo 256: decimal 20 against text 50 is -30, hence
  // 226, and the other way round 30. Null has its own rule and gives 1 against a decimal. A float
  // NaN is neither equal nor smaller, so it falls through to -1, while in a float array the NaN
  // pair counts as equal and 1 against 2 decides. Sequences with no differing element return the
  // length difference, 3 - 1 = 2 for the blobs.
  const Case cases[] = {
      {"decimal 1 vs 2 (reversed)", NewDecimalValue(1), NewDecimalValue(2), 1},
      {"decimal 2 vs 1", NewDecimalValue(2), NewDecimalValue(1), -1},
      {"decimal equal", NewDecimalValue(7), NewDecimalValue(7), 0},
      {"int reversed", NewIntValue(-5), NewIntValue(5), 1},
      {"bool false vs true", NewBoolValue(false), NewBoolValue(true), -1},
      {"bool true vs false", NewBoolValue(true), NewBoolValue(false), 1},
      {"decimal vs text", NewDecimalValue(1), NewTextValue("a"), 226},
      {"text vs decimal", NewTextValue("a"), NewDecimalValue(1), 30},
      {"null vs decimal", NULL_VALUE(), NewDecimalValue(1), 1},
      {"null vs null", NULL_VALUE(), NULL_VALUE(), 0},
      {"float nan vs 1", NewFloatValue(nan), NewFloatValue(1), -1},
      {"float 1 vs 2", NewFloatValue(1), NewFloatValue(2), 1},
      {"text a vs b (reversed)", NewTextValue("a"), NewTextValue("b"), 1},
      {"text b vs a", NewTextValue("b"), NewTextValue("a"), -1},
      {"blob first difference", NewBlobValue({1, 2}), NewBlobValue({1, 3}), -1},
      {"blob unsigned bytes", NewBlobValue({0xFF}), NewBlobValue({0x01}), 1},
      {"blob length", NewBlobValue({1, 2, 3}), NewBlobValue({1}), 2},
      {"ip4", NewIP4Value({10, 0, 0, 2}), NewIP4Value({10, 0, 0, 1}), 1},
      {"int array signed", NewIntArray({-1}), NewIntArray({1}), -1},
      {"float array nan pair skipped", NewFloatArray({nan, 1}), NewFloatArray({5, 2}), -1},
      {"text array", NewTextArray({"a", "z"}), NewTextArray({"b"}), -1},
      {"text array length", NewTextArray({"a"}), NewTextArray({"a", "b", "c"}), -2},
      {"long array", NewLongArray({1, 9}), NewLongArray({1, 8}), 1},
      {"summary equal", MakeLongSummary(3, 2, 0, 0), MakeLongSummary(3, 2, 9, 9), 0},
      {"summary smaller sum", MakeLongSummary(1, 2, 0, 0), MakeLongSummary(3, 2, 0, 0), 1},
      {"summary same sum other count", MakeDoubleSummary(3, 1, 0, 0), MakeDoubleSummary(3, 2, 0, 0),
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a->CompareTo(c.b.get()), c.want);
  }
  // Against an absent value: 1 for every kind of this layer, 0 for the containers.
  for (int code : {0, 10, 20, 21, 22, 30, 40, 45, 46, 50, 51, 60, 61, 71, 72, 73, 74}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(CreateValue(static_cast<uint8_t>(code))->CompareTo(nullptr), 1);
  }
  for (int code : {70, 80, 81}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(CreateValue(static_cast<uint8_t>(code))->CompareTo(nullptr), 0);
  }
}

TEST(ValueTest, EqualsByKindAndValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::shared_ptr<Value> a;
    std::shared_ptr<Value> b;
    bool want;
  };
  // Kinds are compared before numbers: a text hash and an int both store 32 bits, yet codes 51 and
  // 21 keep them unequal. Within one kind the doubles follow ordinary float equality, so NaN
  // differs even from itself and the two zeros match.
  const Case cases[] = {
      {"int vs long of the same number", NewIntValue(5), NewLongValue(5), false},
      {"text hash vs int", NewTextHashValue(5), NewIntValue(5), false},
      {"decimal", NewDecimalValue(5), NewDecimalValue(5), true},
      {"double nan", NewDoubleValue(nan), NewDoubleValue(nan), false},
      {"double zero signs", NewDoubleValue(0.0), NewDoubleValue(-0.0), true},
      {"text", NewTextValue("a"), NewTextValue("a"), true},
      {"blob lengths", NewBlobValue({1}), NewBlobValue({1, 0}), false},
      {"summary ignores min and max", MakeLongSummary(3, 2, 1, 1), MakeLongSummary(3, 2, 0, 9),
       true},
      {"summary count", MakeLongSummary(3, 2, 1, 1), MakeLongSummary(3, 1, 1, 1), false},
      {"null", NULL_VALUE(), CreateValue(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a->Equals(c.b.get()), c.want);
  }
  EXPECT_FALSE(NewDecimalValue(1)->Equals(nullptr));
}

TEST(ValueTest, SummaryArithmetic) {
  auto s = NewLongSummary();
  EXPECT_EQ(s->LongAvg(), 0);
  // The ignored summary carries a sum of 10 and a maximum of 9, so if it were merged the sum check
  // below and the later maximum of 7 would both fail.
  s->Add(MakeLongSummary(10, 0, 1, 9).get());  // count 0: unchanged
  s->Add(nullptr);
  EXPECT_EQ(s->GetCount(), 0);
  EXPECT_EQ(s->LongSum(), 0);
  // The temporary summary lives until the end of the statement, which is long enough because Add
  // copies numbers out and keeps no pointer.
  s->Add(MakeLongSummary(10, 4, 2, 5).get());
  s->Add(MakeLongSummary(5, 1, 3, 7).get());
  EXPECT_EQ(s->GetCount(), 5);
  EXPECT_EQ(s->LongSum(), 15);
  EXPECT_EQ(s->LongMin(), 0);  // started empty at 0
  EXPECT_EQ(s->LongMax(), 7);
  EXPECT_EQ(s->LongAvg(), 3);
  // Raises the count alone; sum, minimum and maximum stay, so a later average would divide 15 by
  // 6.
  s->AddCount();
  EXPECT_EQ(s->GetCount(), 6);

  auto d = MakeDoubleSummary(-1.5, 2, -1, 0);
  // The sum becomes -1.5 - 2 = -3.5 and the count 3. The average is about -1.17, which truncates
  // to -1 where rounding down would give -2; the sum likewise truncates to -3.
  d->Add(MakeDoubleSummary(-2, 1, -2, 3).get());
  EXPECT_EQ(d->DoubleSum(), -3.5);
  EXPECT_EQ(d->LongSum(), -3);  // toward zero
  EXPECT_EQ(d->DoubleMin(), -2);
  EXPECT_EQ(d->DoubleMax(), 3);
  EXPECT_EQ(d->LongAvg(), -1);

  EXPECT_EQ(MakeLongSummary(3, 2, 1, 2)->ToString(), "[sum= 3 ,count= 2 ,min= 1 ,max= 2 ]\n");
  EXPECT_EQ(Written(*MakeDoubleSummary(1, 2, 3, 4)).size(), 29u);  // code + 28
}

}  // namespace
}  // namespace korvex::baselib::lang::value
