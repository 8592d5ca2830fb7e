#include "baselib/lang/pack/udp/UdpTxStartPack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/lang/pack/udp/udp.h"
#include "baselib/lang/pack/udp/udp_testing.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack::udp {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using namespace udptest;

constexpr char kStartSix[] =
    "00 04 73 68 6F 70 | 00 05 2F 63 61 72 74 | 00 01 31 | 00 02 75 61 | 00 01 72 | 00 01 63 |";

TEST(UdpTxStartPackTest, EmptyPackFrameIs71Bytes) {
  UdpTxStartPack p;
  io::DataOutputX out;
  WriteFrame(out, p);
  std::string want = "01 | 00 00 C3 B4 | 00 00 00 3E |";
  for (int i = 0; i < 48; i++) want += " 00";
  want += "| 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  EXPECT_EQ(ToHex(out.ToByteArray()), ToHex(Hex(want)));
  EXPECT_EQ(out.ToByteArray().size(), 71u);
}

TEST(UdpTxStartPackTest, BodyByVersion) {
  struct Case {
    int32_t ver;
    std::string tail;  // after the six texts
    const char* method;
    const char* statics;
  } cases[] = {
      {50100, "00 03 47 45 54", "GET", ""},
      {45000, "", "", ""},
      {35000, "00 01 31", "", "1"},
      {20103, "00 01 31", "", "1"},
      {20104, "00 01 31 | 00 03 47 45 54", "GET", "1"},
      {10102, "", "", ""},
      {10103, "00 03 47 45 54", "GET", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver);
    const std::string head = HeadFor(c.ver);
    const std::vector<uint8_t> want = Hex(head + kStartSix + c.tail);

    UdpTxStartPack p;
    p.Ver = c.ver;
    FillHeader(p);
    p.Host = "shop";
    p.Uri = "/cart";
    p.Ipaddr = "1";
    p.UAgent = "ua";
    p.Ref = "r";
    p.WClientId = "c";
    p.HttpMethod = c.method;
    p.IsStaticContents = c.statics;
    EXPECT_EQ(ToHex(Written(p)), ToHex(want));

    std::unique_ptr<UdpPack> got = ToPack(TX_START, c.ver, want);
    auto& back = static_cast<UdpTxStartPack&>(*got);
    EXPECT_EQ(back.Host, "shop");
    EXPECT_EQ(back.WClientId, "c");
    EXPECT_EQ(back.HttpMethod, c.method);
    EXPECT_EQ(back.IsStaticContents, c.statics);
    EXPECT_EQ(back.IsStatic, std::string(c.statics) == "1");
    ASSERT_TRUE(back.ServiceURL.has_value());
    EXPECT_EQ(back.ServiceURL->Url, "shop/cart");
    EXPECT_EQ(back.ServiceURL->Path, "/cart");
    ASSERT_TRUE(back.RefererURL.has_value());
    EXPECT_EQ(back.RefererURL->Url, "r");
    ClosePack(std::move(got));
  }
}

TEST(UdpTxStartPackTest, ProcessDerivesUrlsAndStaticFlag) {
  struct Case {
    const char* host;
    const char* uri;
    const char* url;
  } urls[] = {{"shop", "/cart", "shop/cart"},
              {"shop", "cart", "shop/cart"},
              {"shop", "", "shop/"},
              {"", "", "/"}};
  for (const Case& c : urls) {
    SCOPED_TRACE(c.url);
    UdpTxStartPack p;
    p.Host = c.host;
    p.Uri = c.uri;
    p.Process();
    ASSERT_TRUE(p.ServiceURL.has_value());
    EXPECT_EQ(p.ServiceURL->Url, c.url);
    ASSERT_TRUE(p.RefererURL.has_value());
    EXPECT_EQ(p.RefererURL->Url, "");
  }

  struct Flag {
    const char* text;
    bool want;
  } flags[] = {{"", false},    {"1", true},      {"t", true},    {"T", true},
               {"TRUE", true}, {"true", true},   {"True", true}, {"0", false},
               {"f", false},   {"FALSE", false}, {"yes", false}, {"tRuE", false}};
  for (const Flag& f : flags) {
    SCOPED_TRACE(f.text);
    UdpTxStartPack p;
    p.IsStaticContents = f.text;
    p.Process();
    EXPECT_EQ(p.IsStatic, f.want);
  }

  UdpTxStartPack p;
  p.SetStaticContents(true);
  EXPECT_EQ(p.IsStaticContents, "1");
  EXPECT_TRUE(p.IsStatic);
  p.SetStaticContents(false);
  EXPECT_EQ(p.IsStaticContents, "0");
  EXPECT_FALSE(p.IsStatic);
}

TEST(UdpTxStartPackTest, WriterCutsTextsToTheirLimits) {
  UdpTxStartPack p;
  p.Host = std::string(3000, 'h');
  p.Uri = std::string(3000, 'u');
  p.Ipaddr = std::string(300, 'i');
  p.UAgent = std::string(3000, 'a');
  p.Ref = std::string(3000, 'r');
  p.WClientId = std::string(3000, 'c');
  p.HttpMethod = std::string(300, 'm');
  const std::vector<uint8_t> body = Written(p);
  EXPECT_EQ(body.size(), 48 + 7 * 2 + 2048 * 5 + 256 * 2u);

  UdpTxStartPack back;
  ReadFrom(back, body);
  EXPECT_EQ(back.Host, std::string(2048, 'h'));
  EXPECT_EQ(back.Ipaddr, std::string(256, 'i'));
  EXPECT_EQ(back.WClientId, std::string(2048, 'c'));
  EXPECT_EQ(back.HttpMethod, std::string(256, 'm'));
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::udp
