/*
 * Checks EventPack's byte layout, its reading and its small helpers against hex written out by
 * hand. Expected bytes start with the zero header and then give level, title, message, count and
 * pairs, each text as a length and its characters. Because Write stores its own keys in Attr, the
 * layout test compares Attr as well as the bytes, through AttrText, which shows order and null
 * values. The count limit, truncated input and the full path through CreatePack, ToBytesPack and
 * ToPack have tests of their own.
 */
#include "baselib/lang/pack/EventPack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/pack_testing.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/TextValue.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
using packtest::Written;

// Keys in their order, values as texts.
std::vector<std::string> AttrText(const EventPack& p) {
  std::vector<std::string> out;
  // The first callback receives the number of entries, which is not needed here.
  p.Attr.Visit([](int64_t) {},
               [&](const auto& e) {
                 const auto v = e.GetValue();
                 out.push_back(e.GetKey() + "=" + (v ? v->ToString() : "<null>"));
               });
  return out;
}

// Reads header and body without the leading pack type, the form that Written produces.
std::unique_ptr<EventPack> ReadEventBody(const std::vector<uint8_t>& bytes) {
  auto p = std::make_unique<EventPack>();
  io::DataInputX in(bytes);
  p->Read(in);
  return p;
}

TEST(EventPackTest, WritesTheLayout) {
  struct Case {
    const char* name;
    std::function<void(EventPack&)> fill;
    const char* body;
    std::vector<std::string> attr_after;  // what Attr holds after the write
  } cases[] = {
      {"status 1, nothing else",
       [](EventPack& p) { p.Status = 1; },
       "00 | 00 | 00 | 03"
       " | 06 5F 65 73 63 61 5F 05 66 61 6C 73 65"  // _esca_ false
       " | 08 5F 73 74 61 74 75 73 5F 01 31"        // _status_ 1
       " | 07 5F 6F 74 79 70 65 5F 01 30",          // _otype_ 0
       {"_esca_=false", "_status_=1", "_otype_=0"}},
      {"uuid, level, texts, attributes before and among the written keys",
       [](EventPack& p) {
         p.Uuid = "u1";
         p.Escalation = true;
         p.Level = FATAL;
         p.Title = "t";
         p.Message = "mm";
         p.Status = -1;
         p.Otype = 258;
         p.Attr.Put("k", value::NewTextValue("v"));
         // Put on an existing key replaces the value and keeps the place, so _status_ stays second
         // while _uuid_, _esca_ and _otype_ are appended behind it.
         p.Attr.Put("_status_", value::NewTextValue("old"));
       },
       "1E | 01 74 | 02 6D 6D | 05"
       " | 01 6B 01 76"                           // k v
       " | 08 5F 73 74 61 74 75 73 5F 02 2D 31"   // _status_ -1, kept its place
       " | 06 5F 75 75 69 64 5F 02 75 31"         // _uuid_ u1
       " | 06 5F 65 73 63 61 5F 04 74 72 75 65"   // _esca_ true
       " | 07 5F 6F 74 79 70 65 5F 03 32 35 38",  // _otype_ 258
       {"k=v", "_status_=-1", "_uuid_=u1", "_esca_=true", "_otype_=258"}},
      {"values that are not texts are written as their text form, null as empty",
       [](EventPack& p) {
         p.Attr.Put("n", value::NewDecimalValue(42));
         // Only the bytes turn null into empty text; Attr itself keeps the null, as the expected
         // list shows.
         p.Attr.Put("z", nullptr);
       },
       "00 | 00 | 00 | 05"
       " | 01 6E 02 34 32"  // n "42"
       " | 01 7A 00"        // z ""
       " | 06 5F 65 73 63 61 5F 05 66 61 6C 73 65"
       " | 08 5F 73 74 61 74 75 73 5F 01 30"
       " | 07 5F 6F 74 79 70 65 5F 01 30",
       {"n=42", "z=<null>", "_esca_=false", "_status_=0", "_otype_=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPack p;
    c.fill(p);
    EXPECT_EQ(ToHex(Written(p)), ToHex(Hex(std::string(kZeroHeader) + c.body)));
    EXPECT_EQ(AttrText(p), c.attr_after);
    // A second write gives the same bytes: the stored keys are replaced in place.
    EXPECT_EQ(ToHex(Written(p)), ToHex(Hex(std::string(kZeroHeader) + c.body)));
  }
}

TEST(EventPackTest, ReadsTheFieldsOutOfTheAttributes) {
  // Pairs as they travel, length before text: 06 _esca_ 05 false, 08 _status_ 01 1, 07 _otype_ 01
  // 0.
  const std::string esca_false = "06 5F 65 73 63 61 5F 05 66 61 6C 73 65";
  const std::string status_1 = "08 5F 73 74 61 74 75 73 5F 01 31";
  const std::string otype_0 = "07 5F 6F 74 79 70 65 5F 01 30";
  struct Case {
    const char* name;
    std::string attrs;  // count byte and pairs
    bool escalation;
    int32_t status;
    int32_t otype;
    std::string uuid;
    std::vector<std::string> attr;
  } cases[] = {
      {"the written form of a plain event",
       "03 | " + esca_false + " | " + status_1 + " | " + otype_0,
       false,
       1,
       0,
       "",
       {}},
      {"status not a number", "01 | 08 5F 73 74 61 74 75 73 5F 03 61 62 63", false, 0, 7, "", {}},
      {"otype beyond 32 bits, esca not exactly true",
       "02 | 07 5F 6F 74 79 70 65 5F 0A 34 32 39 34 39 36 37 32 39 36"  // 4294967296
       " | 06 5F 65 73 63 61 5F 04 54 52 55 45",                        // TRUE
       false,
       5,
       0,
       "",
       {}},
      {"uuid and esca true; other keys stay, absent keys leave the fields",
       "03 | 01 61 01 62 | 06 5F 75 75 69 64 5F 02 75 31 | 06 5F 65 73 63 61 5F 04 74 72 75 65",
       true,
       5,
       7,
       "u1",
       {"a=b"}},
      {"a key twice keeps its first place and last value",
       "03 | 01 61 01 31 | 01 63 01 33 | 01 61 01 32",
       false,
       5,
       7,
       "",
       {"a=2", "c=3"}},
      {"no attributes", "00", false, 5, 7, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPack p;
    // These differ from the default of 0, so a field left alone by an absent key (5 or 7) can be
    // told from one that was parsed to 0, as abc and 4294967296 are.
    p.Status = 5;
    p.Otype = 7;
    // The level byte 14 is 20, WARNING; the title is x and the message is empty. Only the
    // attributes differ between cases.
    const auto bytes = Hex(std::string(kZeroHeader) + "14 | 01 78 | 00 | " + c.attrs);
    io::DataInputX in(bytes);
    p.Read(in);
    EXPECT_EQ(p.Level, WARNING);
    EXPECT_EQ(p.Title, "x");
    EXPECT_EQ(p.Message, "");
    EXPECT_EQ(p.Escalation, c.escalation);
    EXPECT_EQ(p.Status, c.status);
    EXPECT_EQ(p.Otype, c.otype);
    EXPECT_EQ(p.Uuid, c.uuid);
    EXPECT_EQ(AttrText(p), c.attr);
  }
}

// 251 attributes of the caller and the three written keys fit the count byte (254); the written
// keys keep their room however many the caller adds, and the count always matches the pairs.
TEST(EventPackTest, CountByteBoundKeepsTheWrittenKeys) {
  struct Case {
    int own;
    bool uuid;
    int count;  // count byte
    // What is left of 255 after the written keys, 252 without a uuid and 251 with one, or own if
    // that is less.
    int own_written;
  } cases[] = {
      {251, false, 254, 251}, {252, false, 255, 252}, {253, false, 255, 252},
      {251, true, 255, 251},  {252, true, 255, 251},  {400, true, 255, 251},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.own) + (c.uuid ? " with uuid" : ""));
    EventPack p;
    if (c.uuid) p.Uuid = "u";
    std::string own_hex;
    for (int i = 0; i < c.own; ++i) {
      char key[16];
      // Three digits are enough for every i here, the largest being 399, so each key takes the
      // same four bytes on the wire.
      std::snprintf(key, sizeof key, "%03d", i);
      p.Attr.Put(key, value::NewTextValue(""));
      // Key of three digits, empty value.
      char pair[32];
      // The digits go out as their character codes: key 007 gives 03 30 30 37 00.
      std::snprintf(pair, sizeof pair, "03 %02X %02X %02X 00 ", key[0], key[1], key[2]);
      // Own attributes are kept from the front, so the ones put last are dropped.
      if (i < c.own_written) own_hex += pair;
    }
    const std::string written_keys =
        std::string(c.uuid ? "06 5F 75 75 69 64 5F 01 75 " : "") +
        "06 5F 65 73 63 61 5F 05 66 61 6C 73 65 08 5F 73 74 61 74 75 73 5F 01 30 "
        "07 5F 6F 74 79 70 65 5F 01 30";
    char count[4];
    std::snprintf(count, sizeof count, "%02X", c.count);
    const auto want =
        Hex(std::string(kZeroHeader) + "00 00 00 " + count + " " + own_hex + written_keys);
    const auto got = Written(p);
    ASSERT_EQ(ToHex(got), ToHex(want));
    // The limit applies to the bytes only: with 400 own keys and a uuid, Attr still holds 404.
    EXPECT_EQ(p.Attr.Size(), c.own + 3 + (c.uuid ? 1 : 0));

    const auto back = ReadEventBody(got);
    // Reading takes the written keys out again, which leaves just the own ones that were sent.
    EXPECT_EQ(back->Attr.Size(), c.own_written);
    EXPECT_EQ(back->Uuid, c.uuid ? "u" : "");
  }
}

// A count byte beyond the pairs present fails the read instead of reading past the bytes.
TEST(EventPackTest, ReadFailsOnBytesThatEndEarly) {
  // The input ends, in turn, after one of 255 promised pairs, between a key and its value, one
  // byte into a message of five, before the count byte, and before Level.
  const char* cases[] = {
      "00 | 00 | 00 | FF | 01 61 01 62",
      "00 | 00 | 00 | 01 | 01 61",
      "00 | 00 | 05 61",
      "00 | 00 | 00",
      "",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    EXPECT_THROW(ReadEventBody(Hex(std::string(kZeroHeader) + body)), korvex::Error);
  }
}

TEST(EventPackTest, FactoryAndWritePackRoundTrip) {
  auto made = CreatePack(PACK_EVENT);
  ASSERT_NE(made, nullptr);
  // The dynamic_cast shows that the factory built an EventPack and not just some pack; a null
  // result stops the test before it is used.
  auto* ev = dynamic_cast<EventPack*>(made.get());
  ASSERT_NE(ev, nullptr);
  ev->Level = WARNING;
  ev->Title = "slow";
  ev->Uuid = "id";
  ev->Status = 3;
  ev->Attr.Put("a", value::NewTextValue("b"));
  ev->Eid = 99;  // never on the wire

  auto back = ToPack(ToBytesPack(*ev));
  auto* got = dynamic_cast<EventPack*>(back.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Level, WARNING);
  EXPECT_EQ(got->Title, "slow");
  EXPECT_EQ(got->Uuid, "id");
  EXPECT_EQ(got->Status, 3);
  EXPECT_EQ(got->Eid, 0);
  EXPECT_EQ(AttrText(*got), std::vector<std::string>{"a=b"});
}

TEST(EventPackTest, SetUuidOnlyFillsAnEmptyOne) {
  EventPack p;
  p.SetUuid();
  ASSERT_EQ(p.Uuid.size(), 36u);
  // Position 14 of the 36-character form is the version digit; 4 is the random kind.
  EXPECT_EQ(p.Uuid[14], '4');
  const std::string first = p.Uuid;
  p.SetUuid();
  EXPECT_EQ(p.Uuid, first);
  EventPack q;
  q.SetUuid();
  EXPECT_NE(q.Uuid, first);
}

TEST(EventPackTest, SizeAndText) {
  EventPack p;
  p.Level = FATAL;
  p.Title = "abc";
  p.Message = "hello";
  p.Attr.Put("a", value::NewTextValue("b"));
  p.Attr.Put("c", value::NewTextValue("d"));
  // The sum is 49; the two attributes count 20 each, whatever the length of their keys and values.
  EXPECT_EQ(p.Size(), 1 + 3 + 5 + 2 * 20);
  // The header text begins and ends with a newline, and Level appears as its number, 30 for FATAL.
  EXPECT_EQ(p.ToString(),
            "ALERT \nPcode= 0 ,Oid= 0 ,Okind= 0 ,ONode= 0 ,Time= 0\n 30 abc hello {a=b, c=d} ");
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
