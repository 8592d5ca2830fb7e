// The three containers: ListValue, MapValue and IntMapValue.

#include "baselib/lang/value/MapValue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/io/FdConnection.h"
#include "baselib/lang/value/BoolValue.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/FloatValue.h"
#include "baselib/lang/value/IntMapValue.h"
#include "baselib/lang/value/IntValue.h"
#include "baselib/lang/value/ListValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/lang/value/value.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::value {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string WrittenHex(const Value& v) {
  io::DataOutputX out;
  WriteValue(out, v);
  return ToHex(out.ToByteArray());
}

std::vector<std::string> KeysOf(const MapValue& m) {
  std::vector<std::string> keys;
  auto it = m.Keys();
  while (it.HasMoreElements()) keys.push_back(it.NextString());
  return keys;
}

std::string ErrorOf(const std::vector<uint8_t>& bytes) {
  io::DataInputX in(bytes);
  try {
    (void)ReadValue(in);
  } catch (const korvex::Error& e) {
    return e.what();
  }
  return "";
}

TEST(MapValueTest, WritesEntriesInInsertionOrder) {
  EXPECT_EQ(WrittenHex(MapValue()), "50 00");
  EXPECT_EQ(WrittenHex(ListValue()), "46 00");
  EXPECT_EQ(WrittenHex(IntMapValue()), "51 00");

  MapValue m;
  m.Put("a", NewDecimalValue(1));
  m.PutString("b", "x");
  const std::string want = ToHex(Hex("50 | 01 02 | 01 61 | 14 01 01 | 01 62 | 32 01 78"));
  EXPECT_EQ(WrittenHex(m), want);
  io::DataOutputX out;
  WriteMapValue(out, m);
  EXPECT_EQ(ToHex(out.ToByteArray()), want);
  EXPECT_EQ(m.ToString(), "{a=1,b=x}");
  EXPECT_EQ(MapValue().String(), "{}");
}

TEST(MapValueTest, RepeatedPutKeepsFirstPlaceAndNewValueThroughTheWire) {
  MapValue m;
  m.PutLong("a", 1);
  m.PutLong("b", 2);
  m.PutLong("a", 3);
  EXPECT_THAT(KeysOf(m), ElementsAre("a", "b"));
  EXPECT_EQ(m.GetLong("a"), 3);

  io::DataOutputX out;
  WriteValue(out, m);
  io::DataInputX in(out.ToByteArray());
  auto back = ReadMapValue(in);
  ASSERT_NE(back, nullptr);
  EXPECT_THAT(KeysOf(*back), ElementsAre("a", "b"));
  EXPECT_EQ(back->GetLong("a"), 3);
  EXPECT_TRUE(back->Equals(&m));
}

TEST(MapValueTest, DuplicateKeysInTheInputKeepTheFirstPlaceAndTheLastValue) {
  // Count 3: a=1, b=2, a=5.
  const auto bytes = Hex("50 | 01 03 | 01 61 14 01 01 | 01 62 14 01 02 | 01 61 14 01 05");
  io::DataInputX in(bytes);
  auto m = ReadMapValue(in);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Size(), 2);
  EXPECT_THAT(KeysOf(*m), ElementsAre("a", "b"));
  EXPECT_EQ(m->GetLong("a"), 5);

  const auto two = Hex("50 | 01 02 | 01 6B 14 01 01 | 01 6B 32 01 79");
  io::DataInputX in2(two);
  auto m2 = ReadMapValue(in2);
  EXPECT_EQ(m2->Size(), 1);
  EXPECT_EQ(m2->GetString("k"), "y");
}

// The values read share their map's memory; what is taken out of the map keeps it (run under
// AddressSanitizer).
TEST(MapValueTest, ValuesReadOutliveTheirMapAndACopyOfIt) {
  // Count 3: t="some text that is not short", n=7, m={x=1}.
  const auto bytes = Hex(
      "50 | 01 03 | 01 74 32 1B 73 6F 6D 65 20 74 65 78 74 20 74 68 61 74 20 69 73 20 6E 6F 74 20 "
      "73 68 6F 72 74 | 01 6E 14 01 07 | 01 6D 50 01 01 01 78 14 01 01");
  auto read = [&] {
    io::DataInputX in(bytes);
    return ReadMapValue(in);
  };
  auto m = read();
  ASSERT_NE(m, nullptr);
  auto text = m->Get("t");
  MapValue copy;
  copy.PutAll(*m);
  auto again = read();
  EXPECT_TRUE(again->Equals(m.get()));
  EXPECT_EQ(again->CompareTo(&copy), 0);
  m->Clear();
  const auto n8 = Hex("01 01 | 01 6E 14 01 08");
  io::DataInputX in(n8);
  again->Read(in);
  EXPECT_EQ(again->GetLong("n"), 8);  // a read into a map that holds entries replaces values
  m.reset();
  again.reset();
  EXPECT_EQ(text->ToString(), "some text that is not short");
  EXPECT_EQ(copy.ToString(), "{t=some text that is not short,n=7,m={x=1}}");
  EXPECT_EQ(WrittenHex(copy), ToHex(bytes));
}

// A map's first puts make their entries and values in one block of the map's own; what a caller
// takes out keeps it through a drop, a clear and the map's reuse (run under AddressSanitizer).
TEST(MapValueTest, ValuesPutOutliveTheirMapAndItsClear) {
  enum class Then { kDrop, kClear, kReuse };
  for (Then then : {Then::kDrop, Then::kClear, Then::kReuse}) {
    SCOPED_TRACE(static_cast<int>(then));
    auto m = std::make_unique<MapValue>();
    m->PutString("t", "a text too long to be kept inside the string");
    m->PutLong("n", 7);
    auto inner = NewMapValue();
    inner->PutLong("x", 1);
    m->Put("m", inner);
    m->PutString("t", "a second text too long to be kept inside the string");
    m->Put("null", nullptr);
    m->PutString("past the block", "v");
    auto text = m->Get("t");
    auto n = m->Get("n");
    auto walk = m->Keys();
    EXPECT_EQ(walk.NextString(), "t");
    EXPECT_EQ(m->ToString(),
              "{t=a second text too long to be kept inside the string,n=7,m={x=1},null=null,"
              "past the block=v}");
    EXPECT_EQ(WrittenHex(*m),
              ToHex(Hex("50 | 01 05 | 01 74 32 33 61 20 73 65 63 6F 6E 64 20 74 65 78 74 20 74 6F "
                        "6F 20 6C 6F 6E 67 20 74 6F 20 62 65 20 6B 65 70 74 20 69 6E 73 69 64 65 "
                        "20 74 68 65 20 73 74 72 69 6E 67 | 01 6E 14 01 07 | 01 6D 50 01 01 01 78 "
                        "14 01 01 | 04 6E 75 6C 6C 00 | 0E 70 61 73 74 20 74 68 65 20 62 6C 6F 63 "
                        "6B 32 01 76")));
    if (then == Then::kDrop) {
      m.reset();
    } else {
      m->Clear();
      EXPECT_EQ(m->Size(), 0);
      if (then == Then::kReuse) {
        m->PutLong("n", 8);
        m->PutString("u", "another text too long to be kept inside the string");
        EXPECT_EQ(m->ToString(), "{n=8,u=another text too long to be kept inside the string}");
      }
    }
    EXPECT_EQ(walk.NextString(), "n");
    m.reset();
    EXPECT_EQ(text->ToString(), "a second text too long to be kept inside the string");
    EXPECT_EQ(n->ToString(), "7");
    EXPECT_EQ(walk.NextString(), "") << "a walk of a cleared map ends after the entry it is at";
  }
}

// The bytes behind a pipe, for a reader over a connection; they fit in the pipe's buffer.
class PipeOf {
 public:
  explicit PipeOf(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(pipe(fds_), 0);
    EXPECT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds_[1]);
  }
  ~PipeOf() { close(fds_[0]); }
  int Fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// A key read is a view that the reading of its value overwrites or moves (over a connection, the
// reader's one buffer): each entry holds its key as sent, also past the entries that fit in one
// block of memory, and a key sent twice keeps its first place and takes its last value.
TEST(MapValueTest, KeysHoldWhatWasSentWhateverTheirValuesReadAfterThem) {
  auto key = [](int i) { return "a key longer than the short text " + std::to_string(100 + i); };
  auto text = [](int i) {
    return "a value that is longer than its key, number " + std::to_string(100 + i);
  };
  // Count n + 1: n keys with text values, then the first key again with the decimal 7.
  auto layout = [&](int n) {
    std::vector<uint8_t> b = {0x50, 0x01, static_cast<uint8_t>(n + 1)};
    auto add_text = [&b](const std::string& t) {
      b.push_back(static_cast<uint8_t>(t.size()));
      b.insert(b.end(), t.begin(), t.end());
    };
    for (int i = 0; i < n; ++i) {
      add_text(key(i));
      b.push_back(0x32);
      add_text(text(i));
    }
    add_text(key(0));
    b.insert(b.end(), {0x14, 0x01, 0x07});
    return b;
  };
  for (const int n : {3, 70}) {
    for (const bool over_connection : {false, true}) {
      SCOPED_TRACE(std::to_string(n) +
                   (over_connection ? " entries over a connection" : " entries"));
      const std::vector<uint8_t> bytes = layout(n);
      PipeOf pipe(bytes);
      io::FdConnection conn(pipe.Fd(), std::chrono::milliseconds(1000));
      io::DataInputX in = over_connection ? io::DataInputX(conn, 1 << 20) : io::DataInputX(bytes);
      auto m = ReadMapValue(in);
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(m->Size(), n);
      const std::vector<std::string> keys = KeysOf(*m);
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(keys[static_cast<size_t>(i)], key(i));
        if (i > 0) {
          EXPECT_EQ(m->GetString(key(i)), text(i));
        }
      }
      EXPECT_EQ(m->GetLong(key(0)), 7);
    }
  }
}

// A read cut short keeps the entries read before the cut, and the map stays usable.
TEST(MapValueTest, AReadCutShortKeepsTheEntriesBeforeTheCut) {
  // Count 3: a=1, then b with a text of 5 bytes of which one came.
  const auto cut = Hex("01 03 | 01 61 14 01 01 | 01 62 32 05 61");
  MapValue m;
  io::DataInputX in(cut);
  EXPECT_THROW(m.Read(in), korvex::Error);
  EXPECT_EQ(WrittenHex(m), "50 01 01 01 61 14 01 01");
  // Its count and the hashes of the keys read are those of the entry kept.
  EXPECT_EQ(m.Size(), 1);
  EXPECT_EQ(m.GetLong("a"), 1);
  EXPECT_FALSE(m.ContainsKey("b"));
  const auto rest = Hex("01 01 | 01 62 32 01 79");
  io::DataInputX in2(rest);
  m.Read(in2);
  EXPECT_EQ(WrittenHex(m), "50 01 02 01 61 14 01 01 01 62 32 01 79");
}

TEST(MapValueTest, TypedGettersGiveDefaultsForOtherKinds) {
  MapValue m;
  m.Put("int", NewIntValue(7));
  m.Put("dec", NewDecimalValue(7));
  m.Put("flt", NewFloatValue(2.5f));
  m.Put("bool", NewBoolValue(true));
  m.PutString("txt", "t");
  struct Case {
    const char* key;
    int64_t lng;
    std::string str;
    bool bln;
    float flt;
  };
  const Case cases[] = {{"int", 0, "", false, 0},    {"dec", 7, "", false, 0},
                        {"flt", 0, "", false, 2.5f}, {"bool", 0, "", true, 0},
                        {"txt", 0, "t", false, 0},   {"missing", 0, "", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(m.GetLong(c.key), c.lng);
    EXPECT_EQ(m.GetString(c.key), c.str);
    EXPECT_EQ(m.GetBool(c.key), c.bln);
    EXPECT_EQ(m.GetFloat(c.key), c.flt);
  }
  EXPECT_EQ(m.Get("missing"), nullptr);
  m.Put("nothing", nullptr);  // stored as the null value, so the map stays writable
  EXPECT_EQ(m.Get("nothing"), NULL_VALUE());
}

TEST(MapValueTest, ReadMapValueOfAnotherCodeConsumesOneByte) {
  const auto bytes = Hex("46 00");
  io::DataInputX in(bytes);
  EXPECT_EQ(ReadMapValue(in), nullptr);
  EXPECT_EQ(in.Available(), 1);
}

TEST(MapValueTest, CompareAndEquals) {
  auto a = NewMapValue();
  a->PutLong("x", 1);
  a->PutLong("y", 2);
  auto b = NewMapValue();
  b->PutLong("y", 2);
  b->PutLong("x", 1);
  auto c = NewMapValue();
  c->PutLong("x", 1);
  c->PutLong("z", 2);
  auto d = NewMapValue();
  d->PutLong("x", 1);
  d->PutLong("y", 3);
  auto small = NewMapValue();
  small->PutLong("x", 1);
  struct Case {
    const char* name;
    std::shared_ptr<Value> lhs;
    std::shared_ptr<Value> rhs;
    int32_t order;
    bool equal;
  };
  const Case cases[] = {
      {"same entries other order", a, b, 0, true},
      {"key sets differ", a, c, 1, false},
      {"value differs (reversed numbers)", a, d, 1, false},
      {"size differs", a, small, 1, false},
      {"absent", a, nullptr, 0, false},
      {"other kind", a, NewListValue(), 10, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.lhs->CompareTo(k.rhs.get()), k.order);
    EXPECT_EQ(k.lhs->Equals(k.rhs.get()), k.equal);
  }
  EXPECT_EQ(a->CompareTo(a.get()), 0);  // no self-deadlock
  EXPECT_TRUE(a->Equals(a.get()));
}

TEST(MapValueTest, PutAllAndNewList) {
  MapValue m;
  m.PutLong("k", 1);
  MapValue other;
  other.PutString("b", "2");
  other.PutString("k", "3");
  m.PutAll(other);
  EXPECT_THAT(KeysOf(m), ElementsAre("k", "b"));
  EXPECT_EQ(m.GetString("k"), "3");
  auto list = m.NewList("l");
  list->AddString("z");
  EXPECT_EQ(m.ToString(), "{k=3,b=2,l=[z]}");
}

// Assign leaves the map as Clear and a Put of each entry would, whatever the map held before;
// entries whose key and value it holds already are kept as they are.
TEST(MapValueTest, AssignHoldsExactlyTheEntriesInTheirOrder) {
  using Entries = std::vector<std::pair<std::string, std::shared_ptr<Value>>>;
  const auto a1 = NewDecimalValue(1);
  const auto b2 = NewTextValue("2");
  const auto c3 = NewDecimalValue(3);
  struct Case {
    const char* name;
    Entries before;
    Entries entries;
  };
  const Case cases[] = {
      {"empty map", {}, {{"a", a1}, {"b", b2}}},
      {"same keys, other values", {{"a", c3}, {"b", b2}}, {{"a", a1}, {"b", b2}}},
      {"same keys, other order", {{"b", b2}, {"a", a1}}, {{"a", a1}, {"b", b2}}},
      {"a key more", {{"a", a1}, {"x", c3}, {"b", b2}}, {{"a", a1}, {"b", b2}}},
      {"a key less", {{"a", a1}}, {{"a", a1}, {"b", b2}}},
      {"a key repeated", {{"a", a1}, {"b", b2}}, {{"a", c3}, {"b", b2}, {"a", a1}}},
      {"a null value", {{"a", a1}, {"b", b2}}, {{"a", a1}, {"b", nullptr}}},
      {"no entries", {{"a", a1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapValue want;
    for (const auto& [k, v] : c.entries) want.Put(k, v);
    MapValue m(8);
    for (const auto& [k, v] : c.before) m.Put(k, v);
    m.Assign(c.entries);
    EXPECT_EQ(WrittenHex(m), WrittenHex(want));
    EXPECT_EQ(KeysOf(m), KeysOf(want));
  }

  // Nothing held already is replaced: the same value objects stay.
  MapValue m;
  const Entries entries = {{"a", a1}, {"b", b2}};
  m.Assign(entries);
  const long held = a1.use_count();
  m.Assign(entries);
  EXPECT_EQ(a1.use_count(), held);
  EXPECT_EQ(m.Get("a"), a1);
  m.Assign(Entries{{"a", c3}, {"b", b2}});
  EXPECT_EQ(m.Get("a"), c3);
  EXPECT_EQ(a1.use_count(), held - 1);
}

TEST(ListValueTest, ElementsAndIndexes) {
  ListValue l;
  l.AddString("a");
  l.Add(NewBoolValue(true));
  l.AddLong(5);
  EXPECT_EQ(l.Size(), 3);
  EXPECT_EQ(l.GetString(0), "a");
  EXPECT_EQ(l.GetString(2), "");
  EXPECT_TRUE(l.GetBool(1));
  EXPECT_FALSE(l.GetBool(0));
  l.Set(2, NewDecimalValue(6));
  EXPECT_EQ(static_cast<const DecimalValue&>(*l.Get(2)).Val, 6);
  EXPECT_THROW((void)l.Get(3), korvex::Error);
  EXPECT_THROW((void)l.Get(-1), korvex::Error);
  EXPECT_THROW(l.Set(3, NewDecimalValue(1)), korvex::Error);

  // A list read with the count 0 keeps what it held.
  const auto zero = Hex("00");
  io::DataInputX in(zero);
  l.Read(in);
  EXPECT_EQ(l.Size(), 3);
  // Any other count replaces the elements.
  const auto one = Hex("01 01 | 32 01 71");
  io::DataInputX in1(one);
  l.Read(in1);
  EXPECT_EQ(l.Size(), 1);
  EXPECT_EQ(l.GetString(0), "q");
}

TEST(ListValueTest, CompareAndEquals) {
  auto a = NewListValue();
  a->AddLong(1);
  a->AddLong(2);
  auto b = NewListValue();
  b->AddLong(1);
  b->AddLong(3);
  auto shorter = NewListValue();
  shorter->AddLong(1);
  EXPECT_EQ(a->CompareTo(b.get()), 1);  // 2 against 3, reversed numbers
  EXPECT_EQ(a->CompareTo(shorter.get()), 1);
  EXPECT_EQ(shorter->CompareTo(a.get()), -1);
  EXPECT_EQ(a->CompareTo(nullptr), 0);
  EXPECT_FALSE(a->Equals(b.get()));
  b->Set(1, NewDecimalValue(2));
  EXPECT_TRUE(a->Equals(b.get()));
}

TEST(IntMapValueTest, EntriesKeysAndWire) {
  IntMapValue m;
  m.PutLong(-1, 300);
  m.PutString(2, "s");
  m.Put(-1, NewBoolValue(true));
  EXPECT_EQ(m.GetString(2), "s");
  EXPECT_TRUE(m.GetBool(-1));
  std::vector<int32_t> keys;
  auto it = m.Keys();
  while (it.HasMoreElements()) keys.push_back(it.NextInt());
  EXPECT_THAT(keys, ElementsAre(-1, 2));
  io::DataOutputX out;
  m.WriteValue(out);
  const auto want = Hex("51 | 01 02 | FF FF FF FF 0A 01 | 00 00 00 02 32 01 73");
  EXPECT_EQ(ToHex(out.ToByteArray()), ToHex(want));
  io::DataInputX in(want);
  EXPECT_TRUE(ReadValue(in)->Equals(&m));
}

// Damaged or hostile input: counts are checked against the bytes left and never used to size a
// container ahead; nesting is bounded.
TEST(ContainerReadTest, FaultyCountsAndNestingRaiseReadErrors) {
  struct Case {
    const char* name;
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"list count above the bytes left", "46 | 04 7F FF FF FF | 00 00", "KX003-01 Read Error"},
      {"map count above the bytes left", "50 | 08 7F FF FF FF FF FF FF FF | 01 61 00",
       "KX003-01 Read Error"},
      {"int map count needs 5 bytes an entry", "51 | 01 02 | 00 00 00 01 00 | 00 00",
       "KX003-01 Read Error"},
      {"negative list count", "46 | 01 FF | 00", "negative size"},
      {"negative map count", "50 | 01 80 | 00", "negative size"},
      {"list ends early", "46 | 01 03 | 00 00", "KX003-01 Read Error"},
      {"unknown code inside a map", "50 | 01 01 | 01 61 | 2F", "unknown value : /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ErrorOf(Hex(c.hex)), HasSubstr(c.error));
  }

  // Lists nested deeper than the limit are refused; at the limit they read.
  auto nested = [](int depth) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < depth; ++i) {
      bytes.insert(bytes.end(), {0x46, 0x01, 0x01});
    }
    bytes.push_back(0x00);
    return bytes;
  };
  EXPECT_EQ(ErrorOf(nested(MAX_READ_DEPTH)), "");
  EXPECT_THAT(ErrorOf(nested(MAX_READ_DEPTH + 1)), HasSubstr("nesting too deep"));
  EXPECT_THAT(ErrorOf(nested(100000)), HasSubstr("nesting too deep"));
  // The depth count unwinds after an error.
  EXPECT_EQ(ErrorOf(nested(MAX_READ_DEPTH)), "");
}

}  // namespace
}  // namespace korvex::baselib::lang::value
