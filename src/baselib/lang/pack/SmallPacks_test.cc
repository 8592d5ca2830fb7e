// The small packs that carry one report each: layouts, round trips through the factory, and
// the readers' failures.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/lang/pack/ActiveStackPack.h"
#include "baselib/lang/pack/CompositePack.h"
#include "baselib/lang/pack/ErrorSnapPack1.h"
#include "baselib/lang/pack/ExtensionPack.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/RealtimeUserPack.h"
#include "baselib/lang/pack/ServerInfoPack.h"
#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/pack_testing.h"
#include "baselib/lang/step/DBCStep.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
using packtest::Written;

template <class P>
std::unique_ptr<Pack> Make(std::function<void(P&)> fill) {
  auto p = std::make_unique<P>();
  fill(*p);
  return p;
}

struct Case {
  const char* name;
  std::unique_ptr<Pack> pack;
  std::string body;  // after the header
  // Shorter cuts are left out where one number's short tail reads as a whole, valid body.
  size_t shortest_cut = 13;
};

std::vector<Case> Cases() {
  std::vector<Case> c;
  c.push_back({"active stack", Make<ActiveStackPack>([](ActiveStackPack& p) {
                 p.Seq = 1;
                 p.ProfileSeq = 2;
                 p.Service = -1;
                 p.CallStackHash = 3;
                 p.CallStack = {4, 5};
                 p.Elapsed = 300;
               }),
               "01 | 00 00 00 00 00 00 00 01 | 00 00 00 00 00 00 00 02 | FF FF FF FF | 00 00 00 03"
               " | 00 02 00 00 00 04 00 00 00 05 | 02 01 2C"});
  c.push_back({"error snap", Make<ErrorSnapPack1>([](ErrorSnapPack1& p) {
                 p.Seq = 7;
                 std::vector<std::unique_ptr<step::Step>> steps;
                 auto dbc = std::make_unique<step::DBCStep>();
                 dbc->Index = 1;
                 dbc->StartTime = 300;
                 dbc->Hash = -1;
                 steps.push_back(std::move(dbc));
                 p.SetProfile(steps);
                 const int32_t stack[] = {1, 2};
                 p.SetStack(stack);
                 p.AppendType = 2;
                 p.AppendHash = -2;
               }),
               "00 00 00 00 00 00 00 07 | 0B 08 00 01 01 02 01 2C 01 FF 00 00"
               " | 0A 00 02 00 00 00 01 00 00 00 02 | 02 | 01 FE"});
  c.push_back({"realtime user", Make<RealtimeUserPack>([](RealtimeUserPack& p) {
                 p.Logbits = {0, 0, 0, 4, 0, 0, 0, 1, 0xAB, 0xCD, 0xEF, 0x01};
               }),
               "0C 00 00 00 04 00 00 00 01 AB CD EF 01"});
  c.push_back({"extension", Make<ExtensionPack>([](ExtensionPack& p) {
                 p.IsProjectWide = true;
                 (void)p.Header.Put("a", 1);
                 (void)p.Header.Put("b", -1);
                 p.Value->PutLong(7, 2);
               }),
               "00 | 01 | 01 02 | 01 61 00 00 00 01 | 01 62 FF FF FF FF"
               " | 51 01 01 | 00 00 00 07 14 01 02"});
  c.push_back({"composite of a text pack and a parameter pack",
               Make<CompositePack>([](CompositePack& p) {
                 p.Packs.push_back(std::make_unique<TextPack>());
                 p.Packs.push_back(std::make_unique<ParamPack>());
               }),
               std::string("00 02 | 07 00 | ") + kZeroHeader + "00 | 01 00 | " + kZeroHeader +
                   "00 00 00 00 | 00 | 00 | 00",
               15});  // the count's high byte 00 alone reads as the count 0
  return c;
}

TEST(SmallPacksTest, WriteTheLayoutAndReadItBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto bytes = Written(*c.pack);
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(std::string(kZeroHeader) + c.body)));
    auto back = CreatePack(c.pack->GetPackType());
    ASSERT_NE(back, nullptr);
    io::DataInputX in(bytes);
    back->Read(in);
    EXPECT_EQ(in.Available(), 0);
    EXPECT_EQ(ToHex(Written(*back)), ToHex(bytes));
  }
}

TEST(SmallPacksTest, BodiesThatEndEarlyRaise) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto bytes = Written(*c.pack);
    // The reader fills a short tail of one number with zero bytes; leaving out two bytes or
    // more always removes a whole field.
    for (size_t n = c.shortest_cut; n + 1 < bytes.size(); ++n) {
      SCOPED_TRACE(n);
      const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
      auto p = CreatePack(c.pack->GetPackType());
      io::DataInputX in(cut);
      EXPECT_THROW(p->Read(in), korvex::Error);
    }
  }
}

TEST(SmallPacksTest, ReadersTakeWhatTheyExpect) {
  // The project-wide byte is true only for 1; a value other than an int map fails.
  ExtensionPack e;
  const auto two = Hex(std::string(kZeroHeader) + "00 | 02 | 00 | 51 00");
  io::DataInputX in(two);
  e.Read(in);
  EXPECT_FALSE(e.IsProjectWide);
  const auto text = Hex(std::string(kZeroHeader) + "00 | 01 | 00 | 32 01 61");
  io::DataInputX in2(text);
  EXPECT_THROW(ExtensionPack().Read(in2), korvex::Error);
  // A header count beyond the bytes present fails before anything is sized from it.
  const auto forged = Hex(std::string(kZeroHeader) + "00 | 01 | 04 7F FF FF FF | 51 00");
  io::DataInputX in3(forged);
  EXPECT_THROW(ExtensionPack().Read(in3), korvex::Error);
}

TEST(CompositePackTest, CountsAndNesting) {
  // A negative count reads no pack.
  const auto negative = Hex(std::string(kZeroHeader) + "FF FF");
  io::DataInputX in(negative);
  CompositePack p;
  p.Read(in);
  EXPECT_TRUE(p.Packs.empty());

  // Nested composites read up to MAX_DEPTH levels; one more fails instead of recursing on.
  auto nested = [](int levels) {
    std::string hex;
    for (int i = 0; i < levels; ++i) hex += std::string("17 00 | ") + kZeroHeader + "00 01 | ";
    return Hex(hex + "07 00 | " + kZeroHeader + "00");
  };
  EXPECT_NO_THROW(ToPack(nested(CompositePack::MAX_DEPTH)));
  EXPECT_THROW(ToPack(nested(CompositePack::MAX_DEPTH + 1)), korvex::Error);
  // The depth is counted again after a failed read.
  EXPECT_NO_THROW(ToPack(nested(CompositePack::MAX_DEPTH)));

  // More packs than the int16 count holds: the first 32767 are written.
  CompositePack big;
  for (int i = 0; i < 32768; ++i) big.Packs.push_back(std::make_unique<TextPack>());
  auto back = ToPack(ToBytesPack(big));
  EXPECT_EQ(dynamic_cast<CompositePack&>(*back).Packs.size(), 32767u);
}

TEST(ServerInfoPackTest, NoHeaderAndTheMapWithItsCode) {
  auto made = CreatePack(PACK_SERVERINFO);
  ASSERT_NE(made, nullptr);
  auto& p = dynamic_cast<ServerInfoPack&>(*made);
  EXPECT_EQ(p.KeepTime, 10000);
  EXPECT_LE(p.UpTime, korvex::baselib::util::dateutil::SystemNow());
  EXPECT_GT(p.UpTime, 0);
  p.Version = -2;
  p.Host = "never sent";
  p.Port = 6600;
  p.UpTime = 5;
  p.ServerName = "s";
  p.Attr->PutString("k", "v");
  p.SetPCODE(77);
  const auto bytes = Written(p);
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("FF FF FE | 02 19 C8 | 01 05 | 02 27 10 | 01 73"
                                    " | 50 01 01 01 6B 32 01 76")));
  ServerInfoPack back;
  back.SetPCODE(3);
  io::DataInputX in(bytes);
  back.Read(in);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(back.Version, -2);
  EXPECT_EQ(back.GetPCODE(), 3);
  EXPECT_EQ(back.Host, "");
  ASSERT_NE(back.Attr, nullptr);
  EXPECT_EQ(back.Attr->GetString("k"), "v");

  // Another byte where the map begins leaves no map.
  const auto other = Hex("00 00 01 | 00 | 00 | 00 | 00 | 00");
  io::DataInputX in2(other);
  back.Read(in2);
  EXPECT_EQ(back.Attr, nullptr);
  EXPECT_EQ(GetPackTypeString(PACK_SERVERINFO), "Unknown");
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
