/*
 * Checks the wire bytes of the HTTP call, error, message, secure message, method and web socket
 * packs against layouts written out by hand. A case sets Ver, fills the header and body fields,
 * and compares the written bytes with the expected ones as hex text, so a mismatch shows where the
 * layouts part. Several cases then read the expected bytes back, which ties the reader to the same
 * layout as the writer. The last two tests cover the length limits of the message fields and the
 * text that the two message packs build from a map.
 */
#include "baselib/lang/pack/udp/UdpTxHttpcPack.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "baselib/lang/pack/udp/UdpTxErrorPack.h"
#include "baselib/lang/pack/udp/UdpTxMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxMethodPack.h"
#include "baselib/lang/pack/udp/UdpTxSecureMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxWebSocketPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "baselib/lang/pack/udp/udp_testing.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack::udp {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using namespace udptest;

constexpr char kUrl[] = "00 0C 68 74 74 70 3A 2F 2F 61 3A 38 2F 62 |";  // http://a:8/b
// The step id travels as decimal text, so -3 is a length of 2 and the characters 2D 33, not a
// fixed-width integer.
constexpr char kStepId[] = "00 02 2D 33 |";                             // -3
constexpr char kErrors[] = "00 01 74 | 00 01 6D | 00 01 6B |";          // t, m, k

TEST(UdpOtherStepPacksTest, HttpcByVersion) {
  // 10101 and 10102 stand on either side of the version that adds StepId, 10104 and 10105 on
  // either side of the one that adds the error group.
  struct Case {
    int32_t ver;
    std::string body;
    bool step, errors;
  } cases[] = {
      {50100, std::string(kUrl) + kStepId + kErrors, true, true},
      {45000, kUrl, false, false},
      {35000, std::string(kUrl) + kStepId + kErrors, true, true},
      {25000, std::string(kUrl) + kStepId, true, false},
      {10101, kUrl, false, false},
      {10102, std::string(kUrl) + kStepId, true, false},
      {10104, std::string(kUrl) + kStepId, true, false},
      {10105, std::string(kUrl) + kStepId + kErrors, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver);
    const std::vector<uint8_t> want = Hex(HeadFor(c.ver) + c.body);
    UdpTxHttpcPack p;
    p.Ver = c.ver;
    FillHeader(p);
    // Every field is set whatever the version, so a field missing from the bytes was left out by
    // the layout and not because it was empty.
    p.Url = "http://a:8/b";
    p.StepId = -3;
    p.ErrorType = "t";
    p.ErrorMessage = "m";
    p.Stack = "k";
    EXPECT_EQ(ToHex(Written(p)), ToHex(want));
    // No case calls Process on this pack, so the HttpcURL checks below also show that the factory
    // derives it.
    std::unique_ptr<UdpPack> got = ToPack(TX_HTTPC, c.ver, want);
    auto& back = static_cast<UdpTxHttpcPack&>(*got);
    // A field the version doesn't carry must read as its default. The pass before gave its pack
    // back, so a value left over in a reused pack would show here.
    EXPECT_EQ(back.StepId, c.step ? -3 : 0);
    EXPECT_EQ(back.Stack, c.errors ? "k" : "");
    ASSERT_TRUE(back.HttpcURL.has_value());
    EXPECT_EQ(back.HttpcURL->Host, "a");
    EXPECT_EQ(back.HttpcURL->Port, 8);
    ClosePack(std::move(got));
  }
  // An empty Url still fills HttpcURL, so a present value doesn't mean that an address was sent.
  UdpTxHttpcPack empty;
  empty.Process();
  ASSERT_TRUE(empty.HttpcURL.has_value());
  EXPECT_EQ(empty.HttpcURL->Url, "");
}

TEST(UdpOtherStepPacksTest, ErrorByVersion) {
  for (int32_t ver : {50100, 45000, 35000, 25000, 10105}) {
    SCOPED_TRACE(ver);
    const int band = Band(ver);
    // Only bands 2 and 3 carry Stack here; at 50100 the body ends after ErrorMessage although
    // p.Stack is set.
    const bool stack = band == 2 || band == 3;
    const std::vector<uint8_t> want =
        Hex(HeadFor(ver) + "00 01 74 | 00 01 6D |" + (stack ? "00 01 6B" : ""));
    UdpTxErrorPack p;
    p.Ver = ver;
    FillHeader(p);
    p.ErrorType = "t";
    p.ErrorMessage = "m";
    p.Stack = "k";
    EXPECT_EQ(ToHex(Written(p)), ToHex(want));
    UdpTxErrorPack back;
    // Ver goes in before the read because it decides whether a Stack is expected after the
    // message.
    back.Ver = ver;
    ReadFrom(back, want);
    EXPECT_EQ(back.ErrorMessage, "m");
    EXPECT_EQ(back.Stack, stack ? "k" : "");
  }
}

TEST(UdpOtherStepPacksTest, SameBodyInEveryBand) {
  for (int32_t ver : {50100, 45000, 35000, 25000, 10100}) {
    SCOPED_TRACE(ver);
    const std::string head = HeadFor(ver);
    UdpTxMessagePack msg;
    msg.Ver = ver;
    FillHeader(msg);
    msg.Hash = "h";
    msg.Value = "v";
    msg.Desc = "d";
    EXPECT_EQ(ToHex(Written(msg)), ToHex(Hex(head + "00 01 68 | 00 01 76 | 00 01 64")));
    UdpTxSecureMessagePack sec;
    sec.Ver = ver;
    FillHeader(sec);
    sec.Hash = "h";
    sec.Value = "v";
    sec.Desc = "d";
    EXPECT_EQ(ToHex(Written(sec)), ToHex(Hex(head + "00 01 68 | 00 01 76 | 00 01 64")));
    UdpTxMethodPack method;
    method.Ver = ver;
    FillHeader(method);
    method.Method = "m";
    method.Stack = "k";
    EXPECT_EQ(ToHex(Written(method)), ToHex(Hex(head + "00 01 6D | 00 01 6B")));

    // The web socket's own Elapsed is a body field, apart from the header's.
    const std::vector<uint8_t> ws =
        Hex(head + "00 01 69 | 00 02 38 30 | 00 03 31 32 33 | 00 02 2D 31");
    UdpTxWebSocketPack w;
    w.Ver = ver;
    FillHeader(w);
    w.IpAddr = "i";
    w.Port = 80;
    w.Elapsed = 123;
    w.Error = -1;
    EXPECT_EQ(ToHex(Written(w)), ToHex(ws));
    UdpTxWebSocketPack back;
    back.Ver = ver;
    ReadFrom(back, ws);
    EXPECT_EQ(back.Elapsed, 123);
    // The qualified name reaches the header's field, which the pack's own Elapsed hides. Reading
    // 10 here and 123 above shows that neither overwrites the other.
    EXPECT_EQ(back.AbstractPack::Elapsed, 10);
    EXPECT_EQ(back.Port, 80);
    EXPECT_EQ(back.Error, -1);
  }
}

TEST(UdpOtherStepPacksTest, MessageWriterCutsHashAndDesc) {
  UdpTxMessagePack msg;
  msg.Hash = std::string(3000, 'h');
  msg.Value = std::string(40000, 'v');
  msg.Desc = std::string(40000, 'd');
  UdpTxMessagePack back;
  ReadFrom(back, Written(msg));
  EXPECT_EQ(back.Hash.size(), 2048u);
  EXPECT_EQ(back.Value.size(), 40000u);
  EXPECT_EQ(back.Desc.size(), 32768u);
  // A character that would reach past the limit is left out whole.
  msg.Desc = std::string(32767, 'd') + "\xC3\xA9";
  // 32767 bytes and a two-byte character make 32769, one over the limit; a plain cut at 32768
  // would keep C3 without its A9.
  ReadFrom(back, Written(msg));
  EXPECT_EQ(back.Desc, std::string(32767, 'd'));

  UdpTxSecureMessagePack sec;
  sec.Desc = std::string(40000, 'd');
  UdpTxSecureMessagePack sback;
  ReadFrom(sback, Written(sec));
  EXPECT_EQ(sback.Desc.size(), 40000u);
}

TEST(UdpOtherStepPacksTest, HeaderAndParameterLines) {
  using Map = std::map<std::string, std::vector<std::string>>;
  // A name is cut to 255 bytes and a value to 256, and just the first value is used. A name
  // without values gives "a=" with no line end. In the whole-character case 254 + 2 passes 255 and
  // 255 + 3 passes 256, so both last characters go.
  struct Case {
    const char* name;
    Map m;
    std::string want;
  } cases[] = {
      {"empty", {}, ""},
      {"long name, two values",
       {{std::string(300, 'n'), {std::string(300, 'v'), "second"}}},
       std::string(255, 'n') + "=" + std::string(256, 'v') + "\n"},
      {"cut on whole characters",
       {{std::string(254, 'n') + "\xC3\xA9", {std::string(255, 'v') + "\xE2\x82\xAC"}}},
       std::string(254, 'n') + "=" + std::string(255, 'v') + "\n"},
      {"no values", {{"a", {}}}, "a="},
      {"map order", {{"b", {"2"}}, {"a", {"1"}}, {"c", {}}}, "a=1\nb=2\nc="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpTxMessagePack msg;
    msg.SetHeader(c.m);
    EXPECT_EQ(msg.Desc, c.want);
    UdpTxSecureMessagePack sec;
    sec.SetParameter(c.m);
    EXPECT_EQ(sec.Desc, c.want);
  }
  Map many;
  // Each entry has one value and so one line end, which lets the count of line ends stand for the
  // count of entries.
  for (int i = 0; i < 30; i++) many["k" + std::to_string(i)] = {"v"};
  UdpTxMessagePack msg;
  msg.SetHeader(many);
  EXPECT_EQ(std::count(msg.Desc.begin(), msg.Desc.end(), '\n'), 30);  // the count is no limit
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::udp
