#include "baselib/lang/pack/udp/udp.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxErrorPack.h"
#include "baselib/lang/pack/udp/UdpTxStartEndPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "baselib/lang/pack/udp/udp_testing.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack::udp {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using namespace udptest;

struct Type {
  uint8_t code;
  bool flush;
  std::function<std::unique_ptr<UdpPack>()> make;
};

template <class T>
Type Of(bool flush) {
  return {T::kType, flush, [] { return std::make_unique<T>(); }};
}

const std::vector<Type>& Types() {
  static const std::vector<Type> types = {
      Of<UdpTxStartPack>(true),
      Of<UdpTxErrorPack>(false),
      Of<UdpTxStartEndPack>(true),
      Of<UdpTxEndPack>(true),
  };
  return types;
}

// What a pack shows: its bodies at a version of every band, its debug text, flags, and the
// derived fields of the records that have them.
std::string Shown(UdpPack& p) {
  std::string s = std::to_string(p.GetVersion()) + (p.IsFlush() ? " flush " : " ") + p.ToString();
  const int32_t ver = p.GetVersion();
  for (int32_t v : {10110, 20104, 30103, 45000, 50101}) {
    p.SetVersion(v);
    s += " | " + ToHex(Written(p));
  }
  p.SetVersion(ver);
  if (auto* a = dynamic_cast<AbstractPack*>(&p)) {
    s += " index " + std::to_string(a->Index) + " parent " + std::to_string(a->Parent);
  }
  if (auto* t = dynamic_cast<UdpTxStartPack*>(&p)) {
    s += " urls " + std::to_string(t->ServiceURL.has_value()) +
         std::to_string(t->RefererURL.has_value()) + std::to_string(t->IsStatic);
  }
  if (auto* t = dynamic_cast<UdpTxEndPack*>(&p)) {
    s += " urls " + std::to_string(t->ServiceURL.has_value()) + " " +
         std::to_string(t->McallerUrlHash);
  }
  if (auto* t = dynamic_cast<UdpTxStartEndPack*>(&p)) {
    s += " urls " + std::to_string(t->ServiceURL.has_value()) +
         std::to_string(t->RefererURL.has_value()) + std::to_string(t->IsStatic) + " " +
         std::to_string(t->McallerUrlHash);
  }
  return s;
}

// A body whose every field reads as "1" (texts) or 1 (numbers), long enough for any record.
std::vector<uint8_t> Dirty(int32_t ver) {
  const size_t head = Hex(HeadFor(ver)).size();
  std::string hex;
  for (size_t i = 0; i < head; i++) hex += " 01";
  for (int i = 0; i < 40; i++) hex += " 00 01 31";
  return Hex(hex);
}

TEST(UdpPoolTest, RecycledPacksAreIndistinguishableFromNewOnes) {
  for (const Type& t : Types()) {
    SCOPED_TRACE(static_cast<int>(t.code));
    std::unique_ptr<UdpPack> fresh = t.make();
    EXPECT_EQ(fresh->GetPackType(), t.code);
    EXPECT_EQ(fresh->GetVersion(), UDP_PACK_VERSION);
    EXPECT_EQ(fresh->IsFlush(), t.flush);
    const std::string want = Shown(*fresh);
    for (int32_t v : {10110, 20104, 30103, 45000, 50101}) {
      std::unique_ptr<UdpPack> p = ToPack(t.code, v, Dirty(v));
      ASSERT_NE(p, nullptr);
      p->SetFlush(!t.flush);
      EXPECT_NE(Shown(*p), want);
      UdpPack* raw = p.get();
      ClosePack(std::move(p));
      std::unique_ptr<UdpPack> again = CreatePack(t.code, UDP_PACK_VERSION);
      EXPECT_EQ(again.get(), raw);  // the same object, back from the pool
      EXPECT_EQ(Shown(*again), want);
      ClosePack(std::move(again));
    }
  }
}

TEST(UdpPoolTest, TypesWithoutAPoolGiveNullAndReadNothing) {
  const std::set<int> built = {1,  2,  4,  7,  10, 11, 12,  13,  14,  15,
                               16, 30, 39, 40, 41, 42, 230, 244, 254, 255};
  std::set<int> have;
  for (const Type& t : Types()) have.insert(t.code);
  const std::vector<uint8_t> body = Hex("01 02 03");
  for (int code = 0; code < 256; code++) {
    SCOPED_TRACE(code);
    const auto type = static_cast<uint8_t>(code);
    if (have.count(code) != 0) {
      EXPECT_NE(CreatePack(type, 7), nullptr);
      continue;
    }
    if (built.count(code) != 0) continue;  // not yet
    EXPECT_EQ(CreatePack(type, 50100), nullptr);
    io::DataInputX in(body);
    EXPECT_EQ(ReadPack(type, 50100, in), nullptr);
    EXPECT_EQ(in.Available(), 3);
    EXPECT_EQ(ToPack(type, 50100, body), nullptr);
  }
  ClosePack(nullptr);
}

TEST(UdpPoolTest, CreateSetsTheVersionAndAFailedReadReturnsThePack) {
  std::unique_ptr<UdpPack> p = CreatePack(TX_END, 10108);
  EXPECT_EQ(p->GetVersion(), 10108);
  UdpPack* raw = p.get();
  ClosePack(std::move(p));
  const std::vector<uint8_t> none;
  EXPECT_THROW(ToPack(TX_END, 50100, none), korvex::Error);
  std::unique_ptr<UdpPack> again = CreatePack(TX_END, 50100);
  EXPECT_EQ(again.get(), raw);  // the failed read gave its pack back
  EXPECT_EQ(again->GetVersion(), 50100);
  ClosePack(std::move(again));
}

TEST(UdpPoolTest, PoolsAreSharedByThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; i++) {
        std::unique_ptr<UdpPack> a = CreatePack(TX_START, 50100);
        std::unique_ptr<UdpPack> b = CreatePack(TX_START, 50100);
        static_cast<UdpTxStartPack&>(*a).Host = "h";
        ClosePack(std::move(a));
        ClosePack(std::move(b));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(static_cast<UdpTxStartPack&>(*CreatePack(TX_START, 1)).Host, "");
}

TEST(UdpTest, Bands) {
  struct Case {
    int32_t ver;
    int band;
  } cases[] = {{INT32_MIN, 1}, {0, 1},     {20000, 1}, {20001, 2}, {30000, 2},    {30001, 3},
               {40000, 3},     {40001, 4}, {50000, 4}, {50001, 5}, {INT32_MAX, 5}};
  for (const Case& c : cases) EXPECT_EQ(Band(c.ver), c.band) << c.ver;
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::udp
