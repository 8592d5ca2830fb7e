/*
 * Pins down how the five list kinds behave, both through AnyList and through the helpers
 * CompareChild, NextCapacity and OrderFloating. Checks common to the kinds loop over kKinds; the
 * others build concrete lists and compare their text, positions or serialised bytes. WrittenHex
 * turns the output of Write into hex and ErrorText turns a raised Error into its message, so both
 * compare as strings. Each test makes its own lists, so the tests may run in any order.
 */
#include "baselib/util/list/AnyList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/DoubleValue.h"
#include "baselib/lang/value/FloatValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/list/DoubleList.h"
#include "baselib/util/list/FloatList.h"
#include "baselib/util/list/IntList.h"
#include "baselib/util/list/LongList.h"
#include "baselib/util/list/StringList.h"
#include "baselib/util/list/list.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::util::list {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using ::testing::ElementsAre;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Kind {
  const char* name;
  uint8_t type;
  std::function<std::unique_ptr<AnyList>(int64_t)> make;
  int64_t (*capacity)(const AnyList&);
};

// The cast is unchecked, so a row of kKinds must pair this with the class its `make` builds; a
// mismatch is undefined behaviour, not a failed test.
template <typename L>
int64_t CapacityOf(const AnyList& l) {
  return static_cast<const L&>(l).Capacity();
}

const Kind kKinds[] = {
    {"IntList", ANYLIST_INT, [](int64_t c) { return NewIntList(c); }, CapacityOf<IntList>},
    {"LongList", ANYLIST_LONG, [](int64_t c) { return NewLongList(c); }, CapacityOf<LongList>},
    {"FloatList", ANYLIST_FLOAT, [](int64_t c) { return NewFloatList(c); }, CapacityOf<FloatList>},
    {"DoubleList", ANYLIST_DOUBLE, [](int64_t c) { return NewDoubleList(c); },
     CapacityOf<DoubleList>},
    {"StringList", ANYLIST_STRING, [](int64_t c) { return NewStringList(c); },
     CapacityOf<StringList>},
};

std::string WrittenHex(const AnyList& l) {
  io::DataOutputX out;
  l.Write(out);
  return ToHex(out.ToByteArray());
}

// Returns the message of the Error that `f` raises. The fixed text for a normal return makes a
// missing error fail the comparison; an exception of another type escapes to the test framework.
template <typename F>
std::string ErrorText(F f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(AnyListTest, SerialisedFormByteForByte) {
  auto ints = NewIntListDefault();
  for (int64_t v : {0, 300, -1}) ints->AddInt(v);
  // The first three bytes are the count. Each integer follows as a length byte and that many
  // bytes, high byte first: 300 is 0x012C, hence 02 01 2C, while 0 is a bare 00 and -1 needs the
  // single byte FF.
  EXPECT_EQ(WrittenHex(*ints), ToHex(Hex("00 00 03 | 00 | 02 01 2C | 01 FF")));

  auto texts = NewStringListDefault();
  texts->AddString("ab");
  texts->AddString("");
  EXPECT_EQ(WrittenHex(*texts), ToHex(Hex("00 00 02 | 02 61 62 | 00")));

  auto floats = NewFloatListDefault();
  floats->AddFloat(1.5f);
  // Floating elements carry no length: 1.5f is the four IEEE 754 bytes of 0x3FC00000, high byte
  // first, and a double takes eight.
  EXPECT_EQ(WrittenHex(*floats), ToHex(Hex("00 00 01 | 3F C0 00 00")));
  auto doubles = NewDoubleListDefault();
  doubles->AddDouble(-2.0);
  EXPECT_EQ(WrittenHex(*doubles), ToHex(Hex("00 00 01 | C0 00 00 00 00 00 00 00")));
  auto longs = NewLongListDefault();
  longs->AddLong(int64_t{1} << 40);
  // 2^40 would fit in six bytes, yet the expected length is 8, with leading zero bytes.
  EXPECT_EQ(WrittenHex(*longs), ToHex(Hex("00 00 01 | 08 00 00 01 00 00 00 00 00")));

  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto l = k.make(10);
    EXPECT_EQ(l->GetType(), k.type);
    // Room for ten but no elements: the count must come from the size, not from the capacity.
    EXPECT_EQ(WrittenHex(*l), "00 00 00");
    EXPECT_THAT(l->Sorting(true), ElementsAre());
    EXPECT_THAT(l->SortingAnyList(true, nullptr, true), ElementsAre());
    auto none = l->Filtering({});
    EXPECT_EQ(none->GetType(), k.type);
    EXPECT_EQ(none->Size(), 0);
  }
}

TEST(AnyListTest, ReadAppendsAndNeverSizesFromTheCount) {
  auto l = NewIntListDefault();
  l->AddInt(7);
  l->AddInt(8);
  const auto bytes = Hex("00 00 03 00 02 01 2C 01 FF");
  io::DataInputX in(bytes);
  l->Read(in);
  EXPECT_EQ(l->ToString(), "[7 8 0 300 -1]");

  const auto texts = Hex("00 00 02 02 61 62 00");
  io::DataInputX tin(texts);
  auto s = NewStringListDefault();
  s->Read(tin);
  EXPECT_EQ(s->ToString(), "[ab ]");
  EXPECT_EQ(s->Size(), 2);

  // A negative count reads nothing.
  const auto negative = Hex("80 00 00 01 05");
  // The count is a signed 24-bit number: 80 00 00 is -8388608, so the element after it must not
  // show up in the list.
  io::DataInputX nin(negative);
  auto n = NewIntListDefault();
  n->Read(nin);
  EXPECT_EQ(n->Size(), 0);

  // A count of 8388607 with one element behind it: the element stays, the codec's error passes
  // through, and nothing was reserved for the count.
  const auto lying = Hex("7F FF FF 01 05");
  io::DataInputX lin(lying);
  auto d = NewIntListDefault();
  EXPECT_THROW(d->Read(lin), Error);
  EXPECT_EQ(d->ToString(), "[5]");
  // One stored element needs room for one. A large capacity here would mean that memory was sized
  // from the count, which the input controls.
  EXPECT_LE(d->Capacity(), 2);
}

TEST(AnyListTest, WriteRefusesCountsTheThreeByteFieldCannotCarry) {
  IntList l(0);
  // 0x800000 is 8388608, one more than 0x7FFFFF, the largest count a signed 24-bit field holds.
  const std::vector<int64_t> many(0x800000, 1);
  l.AddAllArray(many);
  io::DataOutputX out;
  EXPECT_THROW(l.Write(out), Error);
  // The refusal has to come before the first byte, or the caller's output would be left with part
  // of a list in it.
  EXPECT_EQ(out.Size(), 0);
}

TEST(AnyListTest, GrowthFollowsTheCapacitySequence) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto l = k.make(0);
    EXPECT_EQ(k.capacity(*l), 0);
    std::vector<int64_t> caps;
    for (int i = 0; i < 14; ++i) {
      l->AddInt(i);
      if (caps.empty() || caps.back() != k.capacity(*l)) caps.push_back(k.capacity(*l));
    }
    // Each step adds half the old capacity, rounded down, or takes what is needed if that is more:
    // 1 + 0 falls short of 2, so 2 is taken, while 13 + 6 gives 19.
    EXPECT_THAT(caps, ElementsAre(1, 2, 3, 4, 6, 9, 13, 19));
    EXPECT_EQ(l->Size(), 14);
  }

  // A list created with its row count never grows.
  IntList rows(3);
  for (int64_t v : {1, 2, 3}) rows.AddInt(v);
  EXPECT_EQ(rows.Capacity(), 3);

  // AddAll and AddAllArray grow once, to exactly what they need when that beats the half.
  IntList all(0);
  const int64_t three[] = {1, 2, 3};
  all.AddAllArray(three);
  EXPECT_EQ(all.Capacity(), 3);
  all.AddAll(rows);
  EXPECT_EQ(all.Capacity(), 6);
  EXPECT_EQ(all.ToString(), "[1 2 3 1 2 3]");
  // Source and target are one list here. It must grow from 6 to hold 12, so the elements being
  // copied have to survive the move to new storage, and the copy has to stop at the old size.
  all.AddAll(all);
  EXPECT_EQ(all.ToString(), "[1 2 3 1 2 3 1 2 3 1 2 3]");

  // Capacity 10 holding 3: only the 3 elements show.
  auto ten = NewLongList(10);
  for (int64_t v : {1, 2, 3}) ten->AddLong(v);
  EXPECT_THAT(ten->ToArray(), ElementsAre(1, 2, 3));
  EXPECT_EQ(ten->ToString(), "[1 2 3]");
  EXPECT_EQ(WrittenHex(*ten), ToHex(Hex("00 00 03 01 01 01 02 01 03")));
}

// Makes Ensure callable, so that a test can ask for a huge capacity without first adding that many
// elements.
struct GrowthProbe : IntList {
  using IntList::Ensure;
};

TEST(AnyListTest, GrowthBeyondTheMaximumIsRefused) {
  EXPECT_EQ(detail::NextCapacity(0, 1), 1);
  EXPECT_EQ(detail::NextCapacity(13, 14), 19);
  EXPECT_EQ(detail::NextCapacity(5, 20), 20);
  // 1431655759 plus its half, 715827879, is 2147483638 and still allowed. Starting one higher
  // gives 1431655760 + 715827880 = 2147483640, which is refused although only 1431655761 were
  // needed.
  EXPECT_EQ(detail::NextCapacity(1431655759, 1431655760), 2147483638);
  // The new capacity is tested, not the needed one.
  EXPECT_EQ(ErrorText([] { detail::NextCapacity(1431655760, 1431655761); }), "too big size");
  EXPECT_EQ(ErrorText([] { detail::NextCapacity(0, ANYLIST_MAX_SIZE + 1); }), "too big size");

  GrowthProbe l;
  l.AddInt(4);
  EXPECT_EQ(ErrorText([&] { l.Ensure(ANYLIST_MAX_SIZE + 1); }), "too big size");
  EXPECT_EQ(l.ToString(), "[4]");
  EXPECT_EQ(l.Capacity(), 1);

  EXPECT_THROW(NewIntList(-1), Error);
  EXPECT_THROW(NewStringList(-5), Error);
}

TEST(AnyListTest, StoreConversions) {
  auto ints = NewIntListDefault();
  ints->AddDouble(-2.7);
  ints->AddFloat(2.7f);
  // NaN and values outside the 64-bit range turn into the smallest int64, even the positive
  // 9.3e18, which lies just above 2^63. Afterwards they look the same as that number stored on
  // purpose.
  ints->AddDouble(kNaN);
  ints->AddDouble(9.3e18);
  ints->AddFloat(-kInf);
  ints->AddString("+5");
  ints->AddString("-9223372036854775808");
  EXPECT_EQ(ints->ToString(),
            "[-2 2 -9223372036854775808 -9223372036854775808 -9223372036854775808 5 "
            "-9223372036854775808]");

  auto floats = NewFloatListDefault();
  floats->AddInt(16777217);  // nearest float
  floats->AddDouble(1e300);  // beyond float: infinity
  floats->AddDouble(0.1);
  // 16777217 is 2^24 + 1 and falls midway between two floats; the tie goes to the even one,
  // 16777216.
  EXPECT_EQ(floats->GetInt(0), 16777216);
  EXPECT_EQ(floats->GetDouble(1), kInf);
  EXPECT_EQ(floats->GetDouble(2), static_cast<double>(0.1f));
  EXPECT_EQ(floats->GetString(2), "0.100000");

  auto doubles = NewDoubleListDefault();
  doubles->AddFloat(0.1f);  // widened exactly
  doubles->AddString("0x1.8p1");
  doubles->AddString("1e-400");  // underflow to 0 is accepted
  EXPECT_EQ(doubles->GetDouble(0), static_cast<double>(0.1f));
  EXPECT_EQ(doubles->GetDouble(1), 3.0);
  EXPECT_EQ(doubles->GetDouble(2), 0.0);
  doubles->SetString(1, "2.5e-3");
  auto again = NewDoubleListDefault();
  again->AddString("2.5e-3");
  EXPECT_EQ(doubles->GetDouble(1), again->GetDouble(0));

  auto texts = NewStringListDefault();
  texts->AddDouble(2);
  texts->AddInt(-12);
  texts->AddFloat(1.5f);
  texts->AddDouble(kNaN);
  texts->AddDouble(kInf);
  texts->AddFloat(-std::numeric_limits<float>::infinity());
  texts->AddDouble(0.0078125);  // exact tie at the 7th digit goes to the even digit
  // Here the tie lies after 0.023437, whose last digit is odd, so it rounds up to 0.023438;
  // 0.0078125 keeps its even 2 and becomes 0.007812.
  texts->AddDouble(0.0234375);
  EXPECT_EQ(texts->ToString(), "[2.000000 -12 1.500000 NaN +Inf -Inf 0.007812 0.023438]");
}

TEST(AnyListTest, ReadConversions) {
  auto ints = NewIntListDefault();
  // 2^53 + 1 is the first positive integer a double cannot hold, so the floating reads give 2^53
  // while the text, made from the integer itself, keeps the last digit.
  ints->AddInt((int64_t{1} << 53) + 1);
  EXPECT_EQ(ints->GetDouble(0), 9007199254740992.0);
  EXPECT_EQ(ints->GetFloat(0), 9007199254740992.0f);
  EXPECT_EQ(ints->GetString(0), "9007199254740993");

  auto floats = NewFloatListDefault();
  floats->AddFloat(1.5f);
  floats->AddFloat(-3.9f);
  EXPECT_EQ(floats->GetString(0), "1.500000");
  EXPECT_EQ(floats->GetLong(1), -3);

  auto doubles = NewDoubleListDefault();
  doubles->AddDouble(kNaN);
  doubles->AddDouble(-kInf);
  doubles->AddDouble(1e300);
  EXPECT_EQ(doubles->GetInt(0), INT64_MIN);
  EXPECT_EQ(doubles->GetString(0), "NaN");
  EXPECT_EQ(doubles->GetString(1), "-Inf");
  EXPECT_TRUE(std::isinf(doubles->GetFloat(2)));

  auto texts = NewStringListDefault();
  texts->AddString("42");
  texts->AddString("1.5");
  EXPECT_EQ(texts->GetInt(0), 42);
  EXPECT_EQ(texts->GetFloat(1), 1.5f);
  EXPECT_EQ(texts->GetDouble(0), 42.0);
  EXPECT_FALSE(texts->GetObject(0).has_value());

  // GetValue wraps the element in the value of its kind.
  const std::pair<const AnyList*, uint8_t> wrapped[] = {
      {ints.get(), lang::value::VALUE_DECIMAL},
      {floats.get(), lang::value::VALUE_FLOAT},
      {doubles.get(), lang::value::VALUE_DOUBLE},
      {texts.get(), lang::value::VALUE_TEXT},
  };
  for (const auto& [l, code] : wrapped) {
    SCOPED_TRACE(code);
    const auto v = l->GetValue(0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetValueType(), code);
  }
  EXPECT_EQ(std::static_pointer_cast<lang::value::DecimalValue>(ints->GetValue(0))->Val,
            (int64_t{1} << 53) + 1);
  EXPECT_EQ(std::static_pointer_cast<lang::value::FloatValue>(floats->GetValue(1))->Val, -3.9f);
  EXPECT_TRUE(
      std::isnan(std::static_pointer_cast<lang::value::DoubleValue>(doubles->GetValue(0))->Val));
  EXPECT_EQ(std::static_pointer_cast<lang::value::TextValue>(texts->GetValue(1))->Val, "1.5");
  EXPECT_THROW(texts->GetValue(2), Error);
  // Unlike GetValue above, GetObject does not check the position: 100 is far outside and still
  // raises nothing.
  EXPECT_FALSE(texts->GetObject(100).has_value());
}

TEST(AnyListTest, ParseErrorsNameTheTextAndTheTarget) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string want;
  };
  auto ints = NewIntListDefault();
  auto longs = NewLongListDefault();
  auto floats = NewFloatListDefault();
  auto doubles = NewDoubleListDefault();
  auto texts = NewStringListDefault();
  texts->AddString("abc");
  // Each message starts with a space and ends with the target type. When a text is added, the list
  // decides that name; when a StringList is read, the getter does, so the same abc is reported in
  // four ways.
  const Case cases[] = {
      {"int blank", [&] { ints->AddString(" 5"); }, " Parse error string( 5) to int"},
      {"int overflow", [&] { ints->AddString("9223372036854775808"); },
       " Parse error string(9223372036854775808) to int"},
      {"int sign only", [&] { ints->AddString("+"); }, " Parse error string(+) to int"},
      {"long hex", [&] { longs->AddString("0x10"); }, " Parse error string(0x10) to int64"},
      {"float32 range", [&] { floats->AddString("1e39"); }, " Parse error string(1e39) to float32"},
      {"float64 empty", [&] { doubles->AddString(""); }, " Parse error string() to float64"},
      {"text GetInt", [&] { texts->GetInt(0); }, " Parse error string(abc) to int"},
      {"text GetLong", [&] { texts->GetLong(0); }, " Parse error string(abc) to int64"},
      {"text GetFloat", [&] { texts->GetFloat(0); }, " Parse error string(abc) to float32"},
      {"text GetDouble", [&] { texts->GetDouble(0); }, " Parse error string(abc) to float64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.act), c.want);
  }
  // A refused text stores nothing.
  EXPECT_EQ(ints->Size(), 0);
  EXPECT_EQ(floats->Size(), 0);
  EXPECT_EQ(texts->ToString(), "[abc]");
  doubles->AddDouble(1);
  // Parsing comes before the store, so a refused SetString leaves the old element in place.
  EXPECT_THROW(doubles->SetString(0, "x"), Error);
  EXPECT_EQ(doubles->GetDouble(0), 1.0);
}

TEST(AnyListTest, FloatTextSyntax) {
  // Digits may be missing on one side of the point, and hexadecimal needs a p exponent. 1e-50 is
  // too small for a float but becomes 0 instead of failing, unlike 1e39, which is too large.
  const char* accepted[] = {"1",         "+1.5",   "-.5",      "1.",      "1e5",
                            "1E-5",      "0x1p-2", "0X1.8P+1", "-0x.8p0", "inf",
                            "-Infinity", "+INF",   "NaN",      "nan",     "1e-50"};
  // The whole text must be a number: blanks, underscores and leftover characters refuse it. NaN
  // takes neither sign nor payload, and an e needs digits on both sides.
  const char* refused[] = {"",      ".",   "e5",    "1e",  "0x1", "0x1.8", "-nan",
                           "+nan",  " 1",  "1 ",    "1_0", "0x",  "0xp1",  "nan(1)",
                           "infin", "1e+", "1.2.3", "--1", "1e5x"};
  for (const char* t : accepted) {
    SCOPED_TRACE(t);
    EXPECT_NO_THROW(NewFloatListDefault()->AddString(t));
    EXPECT_NO_THROW(NewDoubleListDefault()->AddString(t));
  }
  for (const char* t : refused) {
    SCOPED_TRACE(t);
    EXPECT_THROW(NewFloatListDefault()->AddString(t), Error);
    EXPECT_THROW(NewDoubleListDefault()->AddString(t), Error);
  }
}

TEST(AnyListTest, ListTextUsesShortestFormWithExponentOutsideTheUsualRange) {
  auto doubles = NewDoubleListDefault();
  // The values straddle both switches to exponent form: 100000 stays plain and 1e6 does not;
  // 0.0001 stays plain and 0.00001 does not. Size decides, not the digit count: 123456.7 has seven
  // digits and stays plain.
  for (double v : {1e6, 100000.0, 0.0001, 0.00001, 1.5, 123456.7, 1234567.0, -0.0, 1e21}) {
    doubles->AddDouble(v);
  }
  doubles->AddDouble(kNaN);
  doubles->AddDouble(-kInf);
  EXPECT_EQ(doubles->ToString(),
            "[1e+06 100000 0.0001 1e-05 1.5 123456.7 1.234567e+06 -0 1e+21 NaN -Inf]");
  auto floats = NewFloatListDefault();
  // The shortest text is sought for the float, not for its widened double, so 0.1f prints as 0.1
  // and not as 0.10000000149011612.
  floats->AddFloat(0.1f);
  floats->AddFloat(3.4028235e38f);
  EXPECT_EQ(floats->ToString(), "[0.1 3.4028235e+38]");
  EXPECT_EQ(NewIntListDefault()->ToString(), "[]");
}

TEST(AnyListTest, IndexErrors) {
  auto l = NewIntListDefault();
  for (int64_t v : {1, 2, 3}) l->AddInt(v);
  EXPECT_EQ(l->GetInt(2), 3);
  // The two messages differ in spacing: a read has two spaces after `bounds`, a write one.
  // Filtering reports a bad position in the read form.
  const std::string get3 = "Index out of bounds  Index:  3 , Size:  3\n";
  const std::string set5 = "Index out of bounds Index:  5 , Size:  3\n";
  EXPECT_EQ(ErrorText([&] { l->GetInt(3); }), get3);
  EXPECT_EQ(ErrorText([&] { l->GetString(3); }), get3);
  EXPECT_EQ(ErrorText([&] { l->Filtering(std::vector<int64_t>{0, 3}); }), get3);
  EXPECT_EQ(ErrorText([&] { l->SetInt(5, 0); }), set5);
  EXPECT_EQ(ErrorText([&] { l->SetString(5, "x"); }), set5);  // index before parse
  EXPECT_THROW(l->GetDouble(-1), Error);
  EXPECT_THROW(l->SetDouble(-1, 0), Error);
  l->SetFloat(0, 9.9f);
  EXPECT_EQ(l->ToString(), "[9 2 3]");
}

TEST(AnyListTest, SortingAndFiltering) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto l = k.make(0);
    // These numbers have two digits each, so they sort the same way as text, and one set of
    // expected positions also fits StringList.
    for (int64_t v : {30, 10, 20}) l->AddInt(v);
    EXPECT_THAT(l->Sorting(true), ElementsAre(1, 2, 0));
    EXPECT_THAT(l->Sorting(false), ElementsAre(0, 2, 1));
    auto picked = l->Filtering(std::vector<int64_t>{2, 2, 0});
    EXPECT_EQ(picked->GetType(), k.type);
    EXPECT_EQ(picked->Size(), 3);
    EXPECT_EQ(picked->GetInt(0), 20);
    EXPECT_EQ(picked->GetInt(1), 20);
    EXPECT_EQ(picked->GetInt(2), 30);
    EXPECT_EQ(l->GetInt(0), 30);  // source unchanged
  }

  // Texts sort byte by byte, a prefix first.
  auto texts = NewStringListDefault();
  for (const char* t : {"b", "ab", "a", "B"}) texts->AddString(t);
  EXPECT_THAT(texts->Sorting(true), ElementsAre(3, 2, 1, 0));
}

TEST(AnyListTest, TieBreakOnASecondColumn) {
  auto values = NewIntListDefault();
  for (int64_t v : {5, 1, 5}) values->AddInt(v);
  auto child = NewStringListDefault();
  for (const char* t : {"b", "x", "a"}) child->AddString(t);
  // Rows 0 and 2 tie on 5 and the child has b and a there, so ascending puts row 2 first. Each
  // flag acts on its own column: the third call reverses the parent and still takes the child
  // upward.
  EXPECT_THAT(values->SortingAnyList(true, child.get(), true), ElementsAre(1, 2, 0));
  EXPECT_THAT(values->SortingAnyList(true, child.get(), false), ElementsAre(1, 0, 2));
  EXPECT_THAT(values->SortingAnyList(false, child.get(), true), ElementsAre(2, 0, 1));

  // A numeric child compares through its 64-bit float form: 2^53 and 2^53 + 1 are equal.
  auto big = NewIntListDefault();
  big->AddInt(int64_t{1} << 53);
  big->AddInt((int64_t{1} << 53) + 1);
  EXPECT_EQ(CompareChild(big.get(), true, 0, 1), 0);
  EXPECT_EQ(CompareChild(big.get(), false, 0, 1), 0);
  auto doubles = NewDoubleListDefault();
  doubles->AddDouble(1);
  doubles->AddDouble(2);
  doubles->AddDouble(kNaN);
  EXPECT_EQ(CompareChild(doubles.get(), true, 0, 1), -1);
  EXPECT_EQ(CompareChild(doubles.get(), false, 0, 1), 1);
  EXPECT_EQ(CompareChild(doubles.get(), true, 2, 0), -1);  // NaN gives -1 either way
  EXPECT_EQ(CompareChild(doubles.get(), true, 0, 2), -1);
  EXPECT_THROW(CompareChild(nullptr, true, 0, 1), Error);

  // The child is needed only for ties: absent or too short, it fails then and only then.
  auto distinct = NewIntListDefault();
  for (int64_t v : {3, 1, 2}) distinct->AddInt(v);
  EXPECT_THAT(distinct->SortingAnyList(true, nullptr, true), ElementsAre(1, 2, 0));
  EXPECT_THROW(values->SortingAnyList(true, nullptr, true), Error);
  auto short_child = NewStringListDefault();
  short_child->AddString("z");
  // Rows 0 and 2 tie, and the child holds one text, so the failure is its read of position 2.
  EXPECT_EQ(ErrorText([&] { values->SortingAnyList(true, short_child.get(), true); }),
            "Index out of bounds  Index:  2 , Size:  1\n");
  // The lock was released: the list sorts again.
  EXPECT_THAT(values->Sorting(true), ::testing::SizeIs(3));
}

TEST(AnyListTest, NaNHasAFixedPlaceInTheSortOrder) {
  auto doubles = NewDoubleListDefault();
  for (double v : {kNaN, 2.0, kNaN, 1.0, 3.0}) doubles->AddDouble(v);
  const auto asc = doubles->Sorting(true);
  ASSERT_EQ(asc.size(), 5u);
  // NaN ranks below the numbers: first when ascending, last when descending. The two NaNs tie, and
  // the test leaves their order open, so rows 0 and 2 may come either way round.
  EXPECT_THAT(std::vector<int64_t>(asc.begin() + 2, asc.end()), ElementsAre(3, 1, 4));
  EXPECT_THAT(std::vector<int64_t>(asc.begin(), asc.begin() + 2),
              ::testing::UnorderedElementsAre(0, 2));
  const auto desc = doubles->Sorting(false);
  EXPECT_THAT(std::vector<int64_t>(desc.begin(), desc.begin() + 3), ElementsAre(4, 1, 3));

  // Many NaNs among many numbers, as parent and as tie-breaking child: a valid order every time.
  std::mt19937 rng(7);
  auto parent = NewFloatListDefault();
  auto child = NewDoubleListDefault();
  for (int i = 0; i < 2000; ++i) {
    parent->AddFloat(rng() % 3 == 0 ? NAN : static_cast<float>(rng() % 5));
    child->AddDouble(rng() % 3 == 0 ? kNaN : static_cast<double>(rng() % 50));
  }
  const auto order = parent->SortingAnyList(true, child.get(), false);
  ASSERT_EQ(order.size(), 2000u);
  std::vector<bool> seen(2000);
  for (const int64_t k : order) seen[k] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 2000);
  for (size_t i = 1; i < order.size(); ++i) {
    const double a = parent->GetDouble(order[i - 1]), b = parent->GetDouble(order[i]);
    // Neighbours are compared with OrderFloating because < cannot place NaN: it would make NaN
    // equal to 1 and to 2 although those differ, which is no valid order.
    ASSERT_LE(detail::OrderFloating(a, b), 0) << i;
    if (detail::OrderFloating(a, b) == 0) {
      // The child was sorted downward, so inside a tie its values may stay equal or fall.
      ASSERT_GE(detail::OrderFloating(child->GetDouble(order[i - 1]), child->GetDouble(order[i])),
                0)
          << i;
    }
  }
}

}  // namespace
}  // namespace korvex::baselib::util::list
