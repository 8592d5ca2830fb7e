/*
 * Checks the whole-transaction pack, whose body changes with the band and with thresholds inside
 * bands 1 and 5. Each version's bytes are built from shared pieces, compared with what the pack
 * writes, and read back through the factory, which also fills the derived fields.
 */
#include "baselib/lang/pack/udp/UdpTxStartEndPack.h"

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

// Host h, Uri u, Ipaddr i, UAgent a, Ref r, WClientId c.
constexpr char kSix[] = "00 01 68 | 00 01 75 | 00 01 69 | 00 01 61 | 00 01 72 | 00 01 63 |";
constexpr char kMethod[] = "00 03 47 45 54 |";
constexpr char kStatic[] = "00 04 54 72 75 65 |";

// Sets HttpMethod and IsStaticContents together although no version carries both, so the bytes
// show which one the layout picked.
void Fill(UdpTxStartEndPack& p) {
  FillHeader(p);
  p.Host = "h";
  p.Uri = "u";
  p.Ipaddr = "i";
  p.UAgent = "a";
  p.Ref = "r";
  p.WClientId = "c";
  p.HttpMethod = "GET";
  p.IsStaticContents = "True";
  FillCaller(p);
}

TEST(UdpTxStartEndPackTest, BodyByVersion) {
  const std::string caller = std::string(kCallerIds) + kCallerNames;
  // The flags name the groups in the tail. 10100 and 10102 have the same bytes and differ only in
  // the hash, which starts at 10102. The caller URL is the text "-5", and the hash expected for it
  // is the number -5.
  struct Case {
    int32_t ver;
    std::string tail;  // after the six texts
    bool method, statics, ids, names, status, step, counters;
    int32_t hash;
  } cases[] = {
      {50101, kMethod + caller + kStatus + kStepTrace, true, false, true, true, true, true, false,
       -5},
      {50100, kMethod + caller + kStatus, true, false, true, true, true, false, false, -5},
      {45000, "", false, false, false, false, false, false, false, 0},
      {35000, std::string(kStatic) + kCallerIds, false, true, true, false, false, false, false, 0},
      {25000, kStatic + caller, false, true, true, true, false, false, false, -5},
      {10100, kMethod + caller, true, false, true, true, false, false, false, 0},
      {10102, kMethod + caller, true, false, true, true, false, false, false, -5},
      {10107, kMethod + caller + kStatus, true, false, true, true, true, false, false, -5},
      {10110, kMethod + caller + kStatus + kStepTrace + kCounters, true, false, true, true, true,
       true, true, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver);
    const std::string head = HeadFor(c.ver);
    const std::vector<uint8_t> want = Hex(head + kSix + c.tail);
    UdpTxStartEndPack p;
    p.Ver = c.ver;
    Fill(p);
    EXPECT_EQ(ToHex(Written(p)), ToHex(want));

    std::unique_ptr<UdpPack> got = ToPack(TX_START_END, c.ver, want);
    auto& back = static_cast<UdpTxStartEndPack&>(*got);
    EXPECT_EQ(back.WClientId, "c");
    EXPECT_EQ(back.HttpMethod, c.method ? "GET" : "");
    EXPECT_EQ(back.IsStaticContents, c.statics ? "True" : "");
    // IsStatic is derived from the text "True", so it stays false where the band doesn't send that
    // text.
    EXPECT_EQ(back.IsStatic, c.statics);
    EXPECT_EQ(back.McallerTxid, c.ids ? 3 : 0);
    EXPECT_EQ(back.McallerUrl, c.names ? "-5" : "");
    EXPECT_EQ(back.Status, c.status ? 200 : 0);
    EXPECT_EQ(back.XTraceId, c.step ? "x" : "");
    EXPECT_EQ(back.ProfIFuncCount, c.counters ? 16 : 0);
    EXPECT_EQ(back.McallerUrlHash, c.hash);
    // The next line reads through ServiceURL, so a missing value has to end the test here.
    ASSERT_TRUE(back.ServiceURL.has_value());
    // Host h and Uri u are joined with a slash that neither of them contains.
    EXPECT_EQ(back.ServiceURL->Url, "h/u");
    EXPECT_EQ(back.RefererURL->Url, "r");
    ClosePack(std::move(got));
  }
}

TEST(UdpTxStartEndPackTest, NothingIsCut) {
  UdpTxStartEndPack p;
  // 3000 bytes is more than the 2048 at which the message pack cuts its Hash.
  p.Host = std::string(3000, 'h');
  UdpTxStartEndPack back;
  ReadFrom(back, Written(p));
  EXPECT_EQ(back.Host.size(), 3000u);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::udp
