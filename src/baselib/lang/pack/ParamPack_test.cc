#include "baselib/lang/pack/ParamPack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/pack_testing.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/lang/value/value.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
using packtest::Written;

TEST(ParamPackTest, WritesTheLayout) {
  struct Case {
    const char* name;
    void (*fill)(ParamPack&);
    const char* body;
  } cases[] = {
      {"empty, id 5", [](ParamPack& p) { p.Id = 5; }, "00 00 00 05 | 00 | 00 | 00"},
      {"request and two entries in insertion order",
       [](ParamPack& p) {
         p.Id = 5;
         p.Request = 300;
         p.PutString("b", "x");
         p.PutLong("a", -1);
       },
       // id | request 300 | response 0 | count 2 | "b" TextValue "x" | "a" DecimalValue -1
       "00 00 00 05 | 02 01 2C | 00 | 01 02 | 01 62 32 01 78 | 01 61 14 01 FF"},
      {"null value", [](ParamPack& p) { p.Put("n", nullptr); },
       "00 00 00 00 | 00 | 00 | 01 01 | 01 6E 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParamPack p;
    c.fill(p);
    const std::string want = std::string(kZeroHeader) + " | " + c.body;
    EXPECT_EQ(ToHex(Written(p)), ToHex(Hex(want)));

    ParamPack back;
    const std::vector<uint8_t> bytes = Hex(want);
    io::DataInputX in(bytes);
    back.Read(in);
    EXPECT_EQ(ToHex(Written(back)), ToHex(bytes));
  }
}

TEST(ParamPackTest, TypedGettersAnswerOnlyTheirKind) {
  ParamPack p;
  p.PutLong("n", 7);
  p.PutString("s", "7");
  p.Put("m", value::NewMapValue());
  EXPECT_EQ(p.GetString("n"), "");
  EXPECT_EQ(p.GetLong("s"), 0);
  EXPECT_EQ(p.GetLong("n"), 7);
  EXPECT_EQ(p.GetString("s"), "7");
  EXPECT_EQ(p.GetString("absent"), "");
  EXPECT_EQ(p.GetLong("absent"), 0);
  EXPECT_EQ(p.Get("absent")->GetValueType(), value::VALUE_NULL);
  EXPECT_EQ(p.Get("n")->GetValueType(), value::VALUE_DECIMAL);
  EXPECT_NE(p.GetMap("m"), nullptr);
  EXPECT_EQ(p.GetMap("absent"), nullptr);
  EXPECT_THROW(p.GetMap("s"), korvex::Error);
}

TEST(ParamPackTest, PutAgainKeepsThePlace) {
  ParamPack p;
  p.PutLong("a", 1);
  p.PutString("b", "x");
  p.PutLong("a", 2);
  auto keys = p.Keys();
  std::vector<std::string> order;
  while (keys.HasMoreElements()) order.push_back(keys.NextString());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.GetLong("a"), 2);
  EXPECT_EQ(p.Size(), 2);
  p.Clear();
  EXPECT_EQ(p.Size(), 0);
}

TEST(ParamPackTest, ToResponseMovesTheRequestOnce) {
  ParamPack p;
  p.Request = 42;
  p.ToResponse();
  EXPECT_EQ(p.Request, 0);
  EXPECT_EQ(p.Response, 42);
  p.ToResponse();
  EXPECT_EQ(p.Request, 0);
  EXPECT_EQ(p.Response, 42);
}

TEST(ParamPackTest, SetMapValueCopiesInOrderAndReplaces) {
  auto m = value::NewMapValue();
  m->PutLong("a", 9);
  m->PutString("c", "z");
  ParamPack p;
  p.PutLong("a", 1);
  p.PutLong("b", 2);
  p.SetMapValue(m.get()).SetMapValue(nullptr);
  EXPECT_EQ(ToHex(Written(p)),
            ToHex(Hex(std::string(kZeroHeader) +
                      "| 00 00 00 00 | 00 | 00 | 01 03 | 01 61 14 01 09 | 01 62 14 01 02 |"
                      " 01 63 32 01 7A")));
}

// Reading adds to what the pack holds; a key read twice keeps its last value.
TEST(ParamPackTest, ReadAddsToTheTable) {
  ParamPack p;
  p.PutLong("keep", 1);
  const auto bytes = Hex(std::string(kZeroHeader) +
                         "| 00 00 00 01 | 00 | 00 | 01 02 | 01 61 14 01 01 | 01 61 14 01 02");
  io::DataInputX in(bytes);
  p.Read(in);
  EXPECT_EQ(p.Size(), 2);
  EXPECT_EQ(p.GetLong("keep"), 1);
  EXPECT_EQ(p.GetLong("a"), 2);
}

TEST(ParamPackTest, ReadRefusesBadBodies) {
  const char* cases[] = {
      "00 00 00 01 | 00 | 00 | 01 01 | 01 61 09",                 // unknown value code
      "00 00 00 01 | 00 | 00 | 04 7F FF FF FF | 01 61 14 01 01",  // count beyond the bytes
      "00 00 00 01 | 00 | 00 | 01 FF",                            // negative count
      "00 00 00 01 | 00",                                         // cut short
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    ParamPack p;
    const auto bytes = Hex(std::string(kZeroHeader) + " | " + body);
    io::DataInputX in(bytes);
    EXPECT_THROW(p.Read(in), korvex::Error);
  }
}

TEST(ParamPackTest, ToStringShowsIdsAndEntries) {
  ParamPack p;
  p.Id = 3;
  p.Request = 4;
  p.PutString("k", "v");
  const std::string s = p.ToString();
  EXPECT_EQ(s.rfind("ParamPack\nPcode= 0 ,Oid= 0", 0), 0u) << s;
  EXPECT_NE(s.find("\nId=3\nRequest=4\nResponse=0\n{k=v}"), std::string::npos) << s;
}

// A pack's memory goes back to the thread that drops it, which keeps it for its next pack: run
// under AddressSanitizer, a pack freed twice or kept past its thread's end shows here.
TEST(ParamPackTest, PacksDroppedOnOtherThreadsAndAtAThreadsEndAreFreedOnce) {
  ParamPack full;
  full.Id = 7;
  full.Request = 9;
  full.PutString("host.name", "app-server-01.example.internal");
  full.PutLong("pid", 48213);
  const std::vector<uint8_t> bytes = ToBytesPack(full);

  std::vector<std::unique_ptr<Pack>> made;
  std::thread([&] {
    for (int i = 0; i < 4; ++i) made.push_back(ToPack(bytes));
    made.pop_back();  // kept by this thread, which ends holding it
  }).join();
  std::shared_ptr<value::Value> kept = static_cast<ParamPack&>(*made[0]).Get("host.name");
  made.erase(made.begin());  // dropped here, after its thread ended
  std::thread([&] {
    // Made before the first drop, so destroyed after what the thread keeps is let go.
    static thread_local std::unique_ptr<Pack> late;
    late = std::move(made.back());
    made.pop_back();
    made.clear();
    // In the memory of a pack just dropped here, a new one is empty.
    auto fresh = std::make_unique<ParamPack>();
    EXPECT_EQ(fresh->Id, 0);
    EXPECT_EQ(fresh->Request, 0);
    EXPECT_EQ(fresh->Size(), 0);
    fresh.reset();
    EXPECT_EQ(static_cast<ParamPack&>(*ToPack(bytes)).GetString("host.name"),
              "app-server-01.example.internal");
  }).join();
  EXPECT_EQ(kept->ToString(), "app-server-01.example.internal");
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
