#include "baselib/lang/pack/udp/FrameWalk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack::udp {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

struct Walked {
  std::vector<std::string> frames;  // "type/version/length/txid"
  bool damaged;
};

Walked Walk(const std::vector<uint8_t>& d) {
  Walked w{{}, false};
  FrameWalk walk(d);
  Frame f;
  while (walk.Next(f)) {
    w.frames.push_back(std::to_string(f.Type) + "/" + std::to_string(f.Version) + "/" +
                       std::to_string(f.Body.size()) + "/" + std::to_string(f.Txid()));
  }
  w.damaged = walk.Damaged();
  EXPECT_FALSE(walk.Next(f));  // stays ended
  return w;
}

TEST(FrameWalkTest, SplitsFrames) {
  constexpr char kTx[] = "01 00 00 C3 B4 00 00 00 08 00 00 00 00 00 00 00 2A |";
  constexpr char kOther[] = "FF 00 00 00 01 00 00 00 09 00 00 00 00 00 00 00 05 EE |";
  struct Case {
    const char* name;
    std::string hex;
    std::vector<std::string> frames;
    bool damaged;
  } cases[] = {
      {"empty datagram", "", {}, false},
      {"one frame", kTx, {"1/50100/8/42"}, false},
      {"two frames back to back", std::string(kTx) + kOther, {"1/50100/8/42", "255/1/9/5"}, false},
      {"trailing frame header with a 1-byte body",
       std::string(kTx) + "0A 00 00 C3 B4 00 00 00 01 00",
       {"1/50100/8/42"},
       true},
      {"a short body takes the bytes after it as the next frame",
       "1E 00 00 00 00 00 00 00 00 | 1E 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       {"30/0/0/0", "30/0/0/0"},
       true},
      {"length past the end",
       std::string(kTx) + "01 00 00 C3 B4 00 00 00 09 01 02 03 04 05 06 07 08",
       {"1/50100/8/42"},
       true},
      {"negative length",
       std::string(kTx) + "01 00 00 C3 B4 FF FF FF FF 01 02 03 04 05 06 07 08",
       {"1/50100/8/42"},
       true},
      {"huge length", "01 00 00 C3 B4 7F FF FF FF 01 02 03 04 05 06 07 08", {}, true},
      {"a few stray bytes", "01 02 03", {}, true},
      {"unknown type and version are walked",
       "64 7F FF FF FF 00 00 00 08 00 00 00 00 00 00 00 01",
       {"100/2147483647/8/1"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked w = Walk(Hex(c.hex));
    EXPECT_EQ(w.frames, c.frames);
    EXPECT_EQ(w.damaged, c.damaged);
  }
}

TEST(FrameWalkTest, WrittenFramesWalkBackToTheirPacks) {
  UdpTxStartPack start;
  start.Txid = 77;
  start.Host = "shop";
  UdpTxEndPack end;
  end.Txid = 77;
  end.Ver = 50101;
  end.Status = 404;
  io::DataOutputX out;
  WriteFrame(out, start);
  WriteFrame(out, end);
  const std::vector<uint8_t>& d = out.ToByteArray();

  FrameWalk walk(d);
  Frame f;
  std::vector<uint8_t> types;
  while (walk.Next(f)) {
    EXPECT_EQ(f.Txid(), 77);
    std::unique_ptr<UdpPack> p = ToPack(f.Type, f.Version, f.Body);
    ASSERT_NE(p, nullptr);
    types.push_back(p->GetPackType());
    if (p->GetPackType() == TX_START) {
      EXPECT_EQ(static_cast<UdpTxStartPack&>(*p).Host, "shop");
    }
    if (p->GetPackType() == TX_END) {
      EXPECT_EQ(p->GetVersion(), 50101);
      EXPECT_EQ(static_cast<UdpTxEndPack&>(*p).Status, 404);
    }
    ClosePack(std::move(p));
  }
  EXPECT_FALSE(walk.Damaged());
  EXPECT_EQ(walk.Offset(), d.size());
  EXPECT_EQ(types, (std::vector<uint8_t>{TX_START, TX_END}));
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::udp
