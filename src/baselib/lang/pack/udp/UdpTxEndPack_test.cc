#include "baselib/lang/pack/udp/UdpTxEndPack.h"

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

// Host h, Uri /u.
constexpr char kHostUri[] = "00 01 68 | 00 02 2F 75 |";

void Fill(UdpTxEndPack& p) {
  FillHeader(p);
  FillCaller(p);
  p.Host = "h";
  p.Uri = "/u";
}

TEST(UdpTxEndPackTest, EmptyBodyIs72Bytes) {
  UdpTxEndPack p;
  p.Ver = 50101;
  std::string want;
  for (int i = 0; i < 48; i++) want += " 00";
  for (int i = 0; i < 12; i++) want += " 00 00";
  EXPECT_EQ(ToHex(Written(p)), ToHex(Hex(want)));
}

TEST(UdpTxEndPackTest, BodyByVersion) {
  const std::string caller = std::string(kHostUri) + kCallerIds + kCallerNames;
  struct Case {
    int32_t ver;
    std::string body;  // after the header
    bool caller, status, step, counters;
    int32_t hash;
  } cases[] = {
      {50101, caller + kStatus + kStepTrace, true, true, true, false, -5},
      {50100, caller + kStatus, true, true, false, false, -5},
      {50001, caller, true, false, false, false, -5},
      {40500, "", false, false, false, false, 0},
      {30101, std::string(kHostUri) + kCallerIds, false, false, false, false, 0},
      {30102, caller, true, false, false, false, -5},
      {30103, caller + kStatus + kStepTrace, true, true, true, false, -5},
      {20103, caller, true, false, false, false, -5},
      {20104, caller + kStatus, true, true, false, false, -5},
      {10101, "", false, false, false, false, 0},
      {10102, caller, true, false, false, false, -5},
      {10107, caller + kStatus, true, true, false, false, -5},
      {10108, caller + kStatus + kStepTrace, true, true, true, false, -5},
      {10110, caller + kStatus + kStepTrace + kCounters, true, true, true, true, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver);
    const std::string head = HeadFor(c.ver);
    const std::vector<uint8_t> want = Hex(head + c.body);
    UdpTxEndPack p;
    p.Ver = c.ver;
    Fill(p);
    EXPECT_EQ(ToHex(Written(p)), ToHex(want));

    std::unique_ptr<UdpPack> got = ToPack(TX_END, c.ver, want);
    auto& back = static_cast<UdpTxEndPack&>(*got);
    const bool host = c.ver > 30000 && c.ver <= 40000 ? c.ver >= 30101 : c.caller;
    EXPECT_EQ(back.Host, host ? "h" : "");
    EXPECT_EQ(back.McallerTxid, host ? 3 : 0);
    EXPECT_EQ(back.McallerUrl, c.caller ? "-5" : "");
    EXPECT_EQ(back.Status, c.status ? 200 : 0);
    EXPECT_EQ(back.McallerStepId, c.step ? 9 : 0);
    EXPECT_EQ(back.XTraceId, c.step ? "x" : "");
    EXPECT_EQ(back.PeakMem, c.counters ? 10 : 0);
    EXPECT_EQ(back.ProfIFuncCount, c.counters ? 16 : 0);
    EXPECT_EQ(back.McallerUrlHash, c.hash);
    EXPECT_EQ(back.ServiceURL.has_value(), host);
    if (host) {
      EXPECT_EQ(back.ServiceURL->Url, "h/u");
    }
    ClosePack(std::move(got));
  }
}

TEST(UdpTxEndPackTest, CallerUrlHashAndServiceUrl) {
  struct Case {
    const char* url;
    int32_t hash;
  } cases[] = {{"-123", -123}, {"12a", 0}, {"", 0}, {"4294967296", 0}, {"+8", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    UdpTxEndPack p;
    p.Ver = 50101;
    p.McallerUrl = c.url;
    p.Host = "h";
    p.Process();
    EXPECT_EQ(p.McallerUrlHash, c.hash);
    EXPECT_FALSE(p.ServiceURL.has_value());  // Uri empty
  }
  UdpTxEndPack p;
  p.SetMcallerUrlHash(0);
  EXPECT_EQ(p.McallerUrl, "0");
  p.SetMcallerUrlHash(-42);
  EXPECT_EQ(p.McallerUrl, "-42");
  EXPECT_EQ(p.McallerUrlHash, -42);
}

TEST(UdpTxEndPackTest, ZeroStatusIsTheEmptyText) {
  UdpTxEndPack p;
  p.Ver = 50100;
  p.Status = 0;
  const std::vector<uint8_t> b = Written(p);
  ASSERT_EQ(b.size(), 48 + 10 * 2u);
  EXPECT_EQ(ToHex(b.data() + 48 + 9 * 2, 2), "00 00");
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::udp
