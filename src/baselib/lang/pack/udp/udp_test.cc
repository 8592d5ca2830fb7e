/*
 * Checks that packs taken from the pools behave like new ones, and that versions map to the right
 * layout band. The pool tests close a pack, create one of the same type again and compare
 * addresses, so they rely on the pack just closed being the next one handed out on that thread.
 * Types() supplies the pack classes for the sweeps over codes, Dirty() a body that fills their
 * fields, and Shown() flattens a pack into text that can be compared with that of a new one. The
 * threaded tests check that closed packs travel between threads. The later ones check that kept
 * string storage leaks no old text and stays bounded.
 */
#include "baselib/lang/pack/udp/udp.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "baselib/lang/pack/udp/UdpActiveStackPack.h"
#include "baselib/lang/pack/udp/UdpActiveStackPack1.h"
#include "baselib/lang/pack/udp/UdpActiveStatsPack.h"
#include "baselib/lang/pack/udp/UdpConfigPack.h"
#include "baselib/lang/pack/udp/UdpDBConPoolPack.h"
#include "baselib/lang/pack/udp/UdpRelayPack.h"
#include "baselib/lang/pack/udp/UdpTxDbcPack.h"
#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxErrorPack.h"
#include "baselib/lang/pack/udp/UdpTxHttpcPack.h"
#include "baselib/lang/pack/udp/UdpTxMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxMethodPack.h"
#include "baselib/lang/pack/udp/UdpTxParamPack.h"
#include "baselib/lang/pack/udp/UdpTxResultSetPack.h"
#include "baselib/lang/pack/udp/UdpTxSecureMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlParamPack.h"
#include "baselib/lang/pack/udp/UdpTxStartEndPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "baselib/lang/pack/udp/UdpTxWebSocketPack.h"
#include "baselib/lang/pack/udp/udp_testing.h"
#include "baselib/util/urlutil/URL.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack::udp {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using namespace udptest;

// A pack class as the sweeps need it: its code, the flush flag a new pack must carry, and a maker
// that bypasses the pool, so that its result can serve as the reference.
struct Type {
  uint8_t code;
  bool flush;
  std::function<std::unique_ptr<UdpPack>()> make;
};

// The code comes from the class itself, so an entry cannot pair a class with another's code; only
// the flush flag is stated by hand.
template <class T>
Type Of(bool flush) {
  return {T::kType, flush, [] { return std::make_unique<T>(); }};
}

// A pooled type missing here would go through no recycling check. The pool sweep over all codes
// compares this table with a list written out separately.
const std::vector<Type>& Types() {
  static const std::vector<Type> types = {
      Of<UdpTxStartPack>(true),       Of<UdpTxDbcPack>(false),
      Of<UdpTxSqlPack>(false),        Of<UdpTxHttpcPack>(false),
      Of<UdpTxErrorPack>(false),      Of<UdpTxMessagePack>(false),
      Of<UdpTxMethodPack>(false),     Of<UdpTxSecureMessagePack>(false),
      Of<UdpTxSqlParamPack>(false),   Of<UdpTxResultSetPack>(false),
      Of<UdpTxWebSocketPack>(false),  Of<UdpTxParamPack>(false),
      Of<UdpActiveStackPack1>(false), Of<UdpActiveStackPack>(false),
      Of<UdpActiveStatsPack>(false),  Of<UdpDBConPoolPack>(false),
      Of<UdpConfigPack>(true),        Of<UdpRelayPack>(false),
      Of<UdpTxStartEndPack>(true),    Of<UdpTxEndPack>(true),
  };
  return types;
}

// What a pack shows: its bodies at a version of every band, its debug text, flags, and the
// derived fields of the records that have them.
std::string Shown(UdpPack& p) {
  // The version and the flush flag are part of the text, so two packs compare equal only if both
  // agree.
  std::string s = std::to_string(p.GetVersion()) + (p.IsFlush() ? " flush " : " ") + p.ToString();
  const int32_t ver = p.GetVersion();
  // One version per band, 10110 for band 1 up to 50101 for band 5, so a field that only some
  // layouts carry still shows in at least one of the bodies.
  for (int32_t v : {10110, 20104, 30103, 45000, 50101}) {
    p.SetVersion(v);
    s += " | " + ToHex(Written(p));
  }
  // The loop left the pack at 50101; the caller gets it back with the version it came with.
  p.SetVersion(ver);
  // Each cast gives null for a pack of another class and then adds nothing, so one function serves
  // all the types.
  if (auto* a = dynamic_cast<AbstractPack*>(&p)) {
    s += " index " + std::to_string(a->Index) + " parent " + std::to_string(a->Parent);
  }
  if (auto* t = dynamic_cast<UdpTxStartPack*>(&p)) {
    // For the URLs only presence is recorded. A pack that was never processed has none, and a
    // recycled one must look the same.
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
  if (auto* t = dynamic_cast<UdpTxHttpcPack*>(&p)) {
    s += " url " + std::to_string(t->HttpcURL.has_value());
  }
  if (auto* t = dynamic_cast<UdpTxParamPack*>(&p)) {
    s += " param " + std::to_string(t->ParamPack != nullptr) + " " +
         std::to_string(t->StrDatas.size());
  }
  if (auto* t = dynamic_cast<UdpActiveStackPack*>(&p)) {
    s += " stack " + std::to_string(t->TxId) + " " + t->Stack;
  }
  if (auto* t = dynamic_cast<UdpDBConPoolPack*>(&p)) {
    s += " pool " + std::to_string(t->Pid) + t->Url + std::to_string(t->ActCnt) +
         std::to_string(t->InactCnt);
  }
  if (auto* t = dynamic_cast<UdpConfigPack*>(&p)) {
    s += " map " + std::to_string(t->MapData.size());
  }
  if (auto* t = dynamic_cast<UdpRelayPack*>(&p)) {
    s += " relay " + std::to_string(t->RelayType) + " " + std::to_string(t->Len);
  }
  return s;
}

// A body whose every field reads as "1" (texts) or 1 (numbers), long enough for any record.
std::vector<uint8_t> Dirty(uint8_t type, int32_t ver) {
  // The length 00 0B counts the 11 bytes of text after it.
  if (type == ACTIVE_STACK) return Hex("00 0B 31 2C 20 32 2C 20 33 3D 34 7C 35");  // "1, 2, 3=4|5"
  // The codes below 30, then 39, 254 and 255 start with the common header; 30, 40, 41, 42, 230 and
  // 244 do not.
  const bool header = type < TX_PARAM || type == ACTIVE_STACK_1 || type > RELAY_PACK;
  // The size is taken from HeadFor so that the texts start right after the header: 56 bytes at
  // 10110, 48 above 20000.
  const size_t head = header ? Hex(HeadFor(ver)).size() : 0;
  std::string hex;
  // Header bytes are all 01, so an int32 there reads as 0x01010101: not 1, but nonzero, which is
  // enough to show a field that was not cleared.
  for (size_t i = 0; i < head; i++) hex += " 01";
  // Forty texts "1" of three bytes each, 120 bytes in all. A record that needs fewer leaves the
  // rest unread.
  for (int i = 0; i < 40; i++) hex += " 00 01 31";
  return Hex(hex);
}

// For each type and band: decode a full body into a pooled pack, close it, create it again and
// compare it with a pack that has never been in a pool.
TEST(UdpPoolTest, RecycledPacksAreIndistinguishableFromNewOnes) {
  for (const Type& t : Types()) {
    SCOPED_TRACE(static_cast<int>(t.code));
    std::unique_ptr<UdpPack> fresh = t.make();
    EXPECT_EQ(fresh->GetPackType(), t.code);
    EXPECT_EQ(fresh->GetVersion(), UDP_PACK_VERSION);
    EXPECT_EQ(fresh->IsFlush(), t.flush);
    const std::string want = Shown(*fresh);
    for (int32_t v : {10110, 20104, 30103, 45000, 50101}) {
      std::unique_ptr<UdpPack> p = ToPack(t.code, v, Dirty(t.code, v));
      ASSERT_NE(p, nullptr);
      // These two fields are set by hand, so that their clearing is tested whatever the decode
      // puts in them.
      if (auto* r = dynamic_cast<UdpRelayPack*>(p.get())) r->RelayType = 3;
      if (auto* r = dynamic_cast<UdpDBConPoolPack*>(p.get())) r->Url = "u";
      // Flipping the flag shows that clearing restores the default of the type, which is true for
      // some and false for others, and not a fixed value.
      p->SetFlush(!t.flush);
      EXPECT_NE(Shown(*p), want);
      // The address has to be taken before the move empties p; it is only compared, never
      // followed.
      UdpPack* raw = p.get();
      ClosePack(std::move(p));
      // Created at the default version because Shown includes the version and the reference pack
      // carries the default.
      std::unique_ptr<UdpPack> again = CreatePack(t.code, UDP_PACK_VERSION);
      EXPECT_EQ(again.get(), raw);  // the same object, back from the pool
      EXPECT_EQ(Shown(*again), want);
      ClosePack(std::move(again));
    }
  }
}

TEST(UdpPoolTest, TypesWithoutAPoolGiveNullAndReadNothing) {
  // Kept apart from Types() on purpose: a code listed here but absent there fails the check for
  // unpooled codes below.
  const std::set<int> built = {1,  2,  4,  7,  10, 11, 12,  13,  14,  15,
                               16, 30, 39, 40, 41, 42, 230, 244, 254, 255};
  std::set<int> have;
  for (const Type& t : Types()) have.insert(t.code);
  const std::vector<uint8_t> body = Hex("01 02 03");
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int code = 0; code < 256; code++) {
    SCOPED_TRACE(code);
    const auto type = static_cast<uint8_t>(code);
    if (have.count(code) != 0) {
      // This pack is a temporary that is deleted at the end of the statement, not closed, so it
      // does not go back to a pool.
      EXPECT_NE(CreatePack(type, 7), nullptr);
      continue;
    }
    EXPECT_EQ(built.count(code), 0u);
    EXPECT_EQ(CreatePack(type, 50100), nullptr);
    io::DataInputX in(body);
    EXPECT_EQ(ReadPack(type, 50100, in), nullptr);
    // All three bytes are still there: the type was refused before anything was read.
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
  // An empty body fails at the first header field, after the pack has already been taken from the
  // pool.
  EXPECT_THROW(ToPack(TX_END, 50100, none), korvex::Error);
  std::unique_ptr<UdpPack> again = CreatePack(TX_END, 50100);
  EXPECT_EQ(again.get(), raw);  // the failed read gave its pack back
  EXPECT_EQ(again->GetVersion(), 50100);
  ClosePack(std::move(again));
}

// A thread keeps only a bounded number of closed packs for itself; the rest reach other threads.
TEST(UdpPoolTest, PacksClosedBeyondAThreadsOwnReachOtherThreads) {
  constexpr size_t kClosed = 100;
  constexpr size_t kKept = 64;  // the most a thread keeps of one type
  // Filled by the closer before it sets all_closed and read by the other thread only after that,
  // so the promise orders the accesses and no lock is needed.
  std::set<UdpPack*> closed;
  std::promise<void> all_closed, all_taken;
  // Alive until the other thread is done, so that no pack it keeps is freed and made again.
  std::thread closer([&] {
    std::vector<std::unique_ptr<UdpPack>> packs;
    // All the packs are created before the first is closed. Closing each one at once would hand
    // the same object back every time, and the set would hold one address instead of 100.
    for (size_t i = 0; i < kClosed; i++) packs.push_back(CreatePack(TX_SQL, UDP_PACK_VERSION));
    for (auto& p : packs) {
      closed.insert(p.get());
      ClosePack(std::move(p));
    }
    all_closed.set_value();
    all_taken.get_future().wait();
  });
  all_closed.get_future().wait();
  size_t reused = 0;
  std::thread([&] {
    std::vector<std::unique_ptr<UdpPack>> packs;
    for (size_t i = 0; i < kClosed; i++) {
      // The packs stay in the vector so that none returns to the pool during the count and is
      // counted twice.
      packs.push_back(CreatePack(TX_SQL, UDP_PACK_VERSION));
      reused += closed.count(packs.back().get());
    }
    for (auto& p : packs) ClosePack(std::move(p));
  }).join();
  // Set only after the second thread has been joined, which keeps the closer and its own packs
  // alive through the whole count.
  all_taken.set_value();
  closer.join();
  // With 100 closed and at most 64 kept, at least 36 must reach the other thread; more is fine if
  // the closer keeps fewer.
  EXPECT_GE(reused, kClosed - kKept);
}

// Four threads create and close at the same time, each holding two packs per round so that the
// pools both shrink and grow. The assertion afterwards checks that no Host set by a thread
// survives.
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

// A pooled record keeps its text buffers for the next decode: each text must still end where
// the new one does, and a field the new version lacks must read as new.
TEST(UdpPoolTest, ARecycledPackDecodesAShorterRecordWithNoLeftover) {
  UdpTxSqlPack longer;
  FillHeader(longer);
  // Every text gets a length well above those decoded next, so a stale tail would be visible in
  // any of them.
  longer.Dbc = std::string(300, 'd');
  longer.Sql = std::string(200, 's');
  longer.ErrorType = std::string(100, 't');
  longer.ErrorMessage = std::string(100, 'm');
  longer.Stack = std::string(100, 'k');
  longer.Ver = 50100;
  io::DataOutputX out;
  longer.Write(out);

  struct Case {
    int32_t ver;
    std::string body;
    std::string dbc, sql;
  };
  // The first body carries "d", "q" and three empty error texts. The second has an empty Dbc and
  // "qq" and ends there, so its error fields can be empty only if they were cleared.
  const Case cases[] = {
      {50100, Head48() + "00 01 64 | 00 01 71 | 00 00 | 00 00 | 00 00", "d", "q"},
      {45000, Head48() + "00 00 | 00 02 71 71", "", "qq"},  // no error group in this band
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver);
    std::unique_ptr<UdpPack> p = ToPack(TX_SQL, 50100, out.ToByteArray());
    // Makes sure the long texts really were in the pack before it is recycled.
    ASSERT_EQ(static_cast<UdpTxSqlPack&>(*p).Sql, longer.Sql);
    UdpPack* raw = p.get();
    ClosePack(std::move(p));
    std::unique_ptr<UdpPack> again = ToPack(TX_SQL, c.ver, Hex(c.body));
    ASSERT_EQ(again.get(), raw);
    const auto& sql = static_cast<const UdpTxSqlPack&>(*again);
    EXPECT_EQ(sql.Dbc, c.dbc);
    EXPECT_EQ(sql.Sql, c.sql);
    EXPECT_EQ(sql.ErrorType, "");
    EXPECT_EQ(sql.ErrorMessage, "");
    EXPECT_EQ(sql.Stack, "");
    EXPECT_EQ(sql.Txid, 7);
    ClosePack(std::move(again));
  }
}

// A recycled record's URLs keep their strings' storage, and the next decode's URLs show nothing
// of the ones before: no port, query or protocol left over.
TEST(UdpPoolTest, ARecycledPackParsesItsUrlsAfreshInTheStorageItKeeps) {
  namespace urlutil = korvex::baselib::util::urlutil;
  // The first record sets the parts a later parse could inherit: a protocol, port 8443, a path, a
  // query and a referer. The second has a bare host and path and no referer.
  UdpTxStartPack first;
  FillHeader(first);
  first.Host = "https://shop:8443";
  first.Uri = "/cart/items?id=1&x=%2541";
  first.Ref = "http://r:1/?q";
  first.Ver = 50100;
  io::DataOutputX a;
  first.Write(a);
  UdpTxStartPack second;
  FillHeader(second);
  second.Host = "h";
  second.Uri = "u";
  second.Ver = 50100;
  io::DataOutputX b;
  second.Write(b);

  std::unique_ptr<UdpPack> p = ToPack(TX_START, 50100, a.ToByteArray());
  auto& start = static_cast<UdpTxStartPack&>(*p);
  ASSERT_TRUE(start.ServiceURL.has_value());
  EXPECT_EQ(start.ServiceURL->Port, 8443);
  // The buffer's address, compared after the second decode to show that the string's storage was
  // reused and not allocated again.
  const char* kept = start.ServiceURL->Url.data();
  UdpPack* raw = p.get();
  ClosePack(std::move(p));
  std::unique_ptr<UdpPack> again = ToPack(TX_START, 50100, b.ToByteArray());
  ASSERT_EQ(again.get(), raw);
  const auto& next = static_cast<const UdpTxStartPack&>(*again);
  ASSERT_TRUE(next.ServiceURL.has_value());
  EXPECT_EQ(next.ServiceURL->Url.data(), kept);
  // Host "h" and Uri "u" are joined with a slash; parsing that into a new URL gives the expected
  // parts.
  const urlutil::URL want = urlutil::NewURL("h/u");
  // The first element names std::pair so that the element type of the list can be deduced; the
  // plain braces after it convert to that type.
  for (const auto& [got, expected] : {std::pair{next.ServiceURL->Url, want.Url},
                                      {next.ServiceURL->Protocol, want.Protocol},
                                      {next.ServiceURL->Host, want.Host},
                                      {next.ServiceURL->RawPort, want.RawPort},
                                      {next.ServiceURL->Path, want.Path},
                                      {next.ServiceURL->RawQuery, want.RawQuery},
                                      {next.ServiceURL->Query, want.Query},
                                      {next.ServiceURL->File, want.File},
                                      {next.RefererURL->Url, std::string()},
                                      {next.RefererURL->Protocol, std::string()},
                                      {next.RefererURL->RawQuery, std::string()}}) {
    EXPECT_EQ(got, expected);
  }
  // "h/u" names no port, so the default 80 must replace the 8443 of the record before.
  EXPECT_EQ(next.ServiceURL->Port, 80);
  ClosePack(std::move(again));
}

// A small buffer stays with the pooled record; one grown past the bound goes back, so the pool
// never holds a peer's long text.
TEST(UdpPoolTest, ARecycledPackGivesBackATextGrownPastTheBound) {
  struct Case {
    size_t len;
    bool kept;
  };
  // The bound is inclusive: a text of exactly kKeptCapacity keeps its buffer and one byte more
  // gives it up. 60000 still fits the 16-bit length on the wire.
  const Case cases[] = {{200, true},
                        {Fields::kKeptCapacity, true},
                        {Fields::kKeptCapacity + 1, false},
                        {60000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    UdpTxSqlPack filled;
    filled.Sql = std::string(c.len, 's');
    filled.Ver = 20102;
    io::DataOutputX out;
    filled.Write(out);
    std::unique_ptr<UdpPack> p = ToPack(TX_SQL, 20102, out.ToByteArray());
    ASSERT_EQ(static_cast<UdpTxSqlPack&>(*p).Sql.size(), c.len);
    ClosePack(std::move(p));
    std::unique_ptr<UdpPack> again = CreatePack(TX_SQL, 20102);
    // A reference into the pack, so it is used only before the pack is closed again.
    const std::string& sql = static_cast<UdpTxSqlPack&>(*again).Sql;
    EXPECT_EQ(sql, "");
    if (c.kept) {
      // A new empty string has far less room than 200 bytes, so this capacity can only come from
      // the earlier decode.
      EXPECT_GE(sql.capacity(), c.len);
    } else {
      EXPECT_LE(sql.capacity(), Fields::kKeptCapacity);
    }
    ClosePack(std::move(again));
  }
}

// Each limit belongs to the lower band: 50000 is still 4 and 50001 is 5. The extremes of int32
// fall into the first and last bands.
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
