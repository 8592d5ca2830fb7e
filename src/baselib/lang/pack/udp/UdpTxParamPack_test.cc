// The control and auxiliary packs: 30, 39, 40, 41, 42, 230, 244.
#include "baselib/lang/pack/udp/UdpTxParamPack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/FrameWalk.h"
#include "baselib/lang/pack/udp/UdpActiveStackPack.h"
#include "baselib/lang/pack/udp/UdpActiveStackPack1.h"
#include "baselib/lang/pack/udp/UdpActiveStatsPack.h"
#include "baselib/lang/pack/udp/UdpConfigPack.h"
#include "baselib/lang/pack/udp/UdpDBConPoolPack.h"
#include "baselib/lang/pack/udp/UdpRelayPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "baselib/lang/pack/udp/udp_testing.h"
#include "baselib/util/dateutil/dateutil.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack::udp {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using namespace udptest;

// Decodes a body through the factory; the pack goes back to its pool at the end of the scope.
template <class T>
struct Decoded {
  // T::kType selects the factory's pack type, so one template argument fixes both what is built
  // and what the casts below assume.
  explicit Decoded(const std::vector<uint8_t>& body, int32_t ver = UDP_PACK_VERSION)
      : pack(ToPack(T::kType, ver, body)) {}
  ~Decoded() { ClosePack(std::move(pack)); }
  T& operator*() { return static_cast<T&>(*pack); }
  T* operator->() { return static_cast<T*>(pack.get()); }
  std::unique_ptr<UdpPack> pack;
};

TEST(UdpControlPacksTest, ParamAnswer) {
  // HasHeader() is false for this pack, so the bytes start with ParamId at once. The text "a, b"
  // has length 4, its blank included.
  const std::vector<uint8_t> body = Hex("00 02 31 32 | 00 03 33 34 35 | 00 04 61 2C 20 62");
  UdpTxParamPack p;
  p.ParamId = "12";
  p.ParamResponse = "345";
  p.Data = "a, b";
  EXPECT_EQ(ToHex(Written(p)), ToHex(body));

  // Taken before the decode, because Time is set while the pack is processed and so can't be
  // earlier than this.
  const int64_t before = util::dateutil::Now();
  Decoded<UdpTxParamPack> d(body);
  ASSERT_NE(d->ParamPack, nullptr);
  EXPECT_EQ(d->ParamPack->Id, 12);
  EXPECT_EQ(d->ParamPack->Response, 345);
  // Only Id and Response come from the texts; Request and the table keep their empty state.
  EXPECT_EQ(d->ParamPack->Request, 0);
  EXPECT_EQ(d->ParamPack->Size(), 0);
  EXPECT_GE(d->ParamPack->Time, before);
  EXPECT_EQ(d->StrDatas, (std::vector<std::string>{"a", "b"}));

  // Text that is no number gives 0. The id keeps its low 32 bits, so 4294967297, which is 2^32 +
  // 1, becomes 1, while the response stops at the 64-bit limits. Empty Data splits into one empty
  // text, not into none, and "a, , b" keeps the empty text in the middle.
  struct Case {
    const char* id;
    const char* resp;
    const char* data;
    int32_t want_id;
    int64_t want_resp;
    std::vector<std::string> items;
  } cases[] = {
      {"x", "", "", 0, 0, {""}},
      {"4294967297", "99999999999999999999", "a", 1, INT64_MAX, {"a"}},
      {"-1", "-99999999999999999999", "a, , b", -1, INT64_MIN, {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    UdpTxParamPack q;
    q.ParamId = c.id;
    q.ParamResponse = c.resp;
    q.Data = c.data;
    q.Process();
    EXPECT_EQ(q.ParamPack->Id, c.want_id);
    EXPECT_EQ(q.ParamPack->Response, c.want_resp);
    EXPECT_EQ(q.StrDatas, c.items);
  }
}

TEST(UdpControlPacksTest, ActiveStacks) {
  UdpActiveStackPack1 one;
  FillHeader(one);
  one.Stack = "s";
  const std::vector<uint8_t> one_body = Hex(Head48() + "00 01 73");
  EXPECT_EQ(ToHex(Written(one)), ToHex(one_body));
  {
    Decoded<UdpActiveStackPack1> d(one_body);
    // Txid is read from the header, as this pack's body holds just the stack. The other stack pack
    // below has no header bytes and takes its TxId out of Data.
    EXPECT_EQ(d->Txid, 7);
    EXPECT_EQ(d->Stack, "s");
  }

  // "1, 77, at f" then a tail after a further separator.
  const std::vector<uint8_t> body = Hex("00 0F 31 2C 20 37 37 2C 20 61 74 20 66 2C 20 67 00");
  UdpActiveStackPack stack;
  stack.Data = "1, 77, at f, g";
  // Added on its own because assigning a literal would stop at the zero byte. The 14 characters
  // and this one make the length 0F, 15.
  stack.Data.push_back('\0');
  EXPECT_EQ(ToHex(Written(stack)), ToHex(body));
  {
    Decoded<UdpActiveStackPack> d(body);
    // Data is split at ", ": the second piece is the id, the third the stack, and what follows a
    // further separator is dropped.
    EXPECT_EQ(d->TxId, 77);
    EXPECT_EQ(d->Stack, "at f");
  }
  // An id that does not read as a 64-bit number leaves the one there.
  struct Case {
    const char* data;
    int64_t txid;
  } cases[] = {
      {"1, x, trace", 5},
      {"1, 99999999999999999999, trace", 5},
      {"1, -99999999999999999999, trace", 5},
      {"1, 9223372036854775807, trace", INT64_MAX},
      {"1, -9223372036854775808, trace", INT64_MIN},
      {"1, +12, trace", 12},
      {"1, -3, trace", -3},
  };
  UdpActiveStackPack p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // One pack serves all cases and an unreadable id leaves TxId as it was, so 5 has to be put
    // back before each one.
    p.TxId = 5;
    p.Data = c.data;
    p.Process();
    EXPECT_EQ(p.TxId, c.txid);
    EXPECT_EQ(p.Stack, "trace");
  }
  // Two pieces leave no stack, which is an error and not an empty Stack. The factory lets the same
  // error through for these bytes.
  p.Data = "1, 2";
  EXPECT_THROW(p.Process(), korvex::Error);
  EXPECT_THROW(ToPack(ACTIVE_STACK, 50100, Hex("00 04 31 2C 20 32")), korvex::Error);
}

TEST(UdpControlPacksTest, ActiveStats) {
  UdpActiveStatsPack p;
  p.ActiveStats = {0, 1, 2, 3, 4};
  // Writing rebuilds Data from ActiveStats, so the old text must not reach the wire. Five digits
  // and four commas give the length 9.
  p.Data = "stale";
  EXPECT_EQ(ToHex(Written(p)), ToHex(Hex("00 09 30 2C 31 2C 32 2C 33 2C 34")));
  EXPECT_EQ(p.Data, "0,1,2,3,4");
  UdpActiveStatsPack none;
  EXPECT_EQ(ToHex(Written(none)), "00 00");

  // With four numbers the list isn't replaced. A piece that can't be read gives 0, as " 2" does
  // for its leading blank. 70000 keeps its low 16 bits, 70000 - 65536 = 4464, but 99999999999, too
  // large for 32 bits, gives 0.
  struct Case {
    const char* data;
    std::vector<int16_t> want;
  } cases[] = {
      {"1,2,3,4,5", {1, 2, 3, 4, 5}},
      {"1,2,3,4", {9}},
      {"1,x,3,4,70000", {1, 0, 3, 4, 4464}},
      {"-1, 2,3,4,99999999999", {-1, 0, 3, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    UdpActiveStatsPack q;
    // The 9 marks a list that Process left alone.
    q.ActiveStats = {9};
    q.Data = c.data;
    q.Process();
    EXPECT_EQ(q.ActiveStats, c.want);
  }
}

TEST(UdpControlPacksTest, ConnectionPools) {
  // Commas part the entries and bars their fields. An entry without exactly four fields is
  // skipped, and the last full one wins: "word" is passed over and 11 replaces 10. A count that is
  // no number gives 0, and one too large stops at INT32_MAX.
  struct Case {
    const char* data;
    int32_t pid;
    const char* url;
    int32_t act, inact;
  } cases[] = {
      {"10|jdbc:a|3|4,word,11|jdbc:b|5|6", 11, "jdbc:b", 5, 6},
      {"10|u|x|99999999999,a|b", 10, "u", 0, INT32_MAX},
      {"1|u|-99999999999|2|extra", -1, "", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    UdpDBConPoolPack p;
    p.Pid = -1;
    p.ActCnt = -1;
    p.InactCnt = -1;
    p.Data = c.data;
    p.Process();
    EXPECT_EQ(p.Pid, c.pid);
    EXPECT_EQ(p.Url, c.url);
    EXPECT_EQ(p.ActCnt, c.act);
    EXPECT_EQ(p.InactCnt, c.inact);
    // The pack's own Pid hides the header's, which parsing must leave at 0.
    EXPECT_EQ(p.AbstractPack::Pid, 0);
  }
  // The comma at the end leaves an empty entry, which is skipped like other incomplete ones.
  Decoded<UdpDBConPoolPack> d(Hex("00 08 37 7C 75 7C 31 7C 32 2C"));  // "7|u|1|2,"
  EXPECT_EQ(d->Pid, 7);
  EXPECT_EQ(d->InactCnt, 2);
}

TEST(UdpControlPacksTest, Configuration) {
  // "a=1\r\nb=x=y\nplain\nc="
  const std::vector<uint8_t> body =
      Hex("00 13 61 3D 31 0D 0A 62 3D 78 3D 79 0A 70 6C 61 69 6E 0A 63 3D");
  {
    Decoded<UdpConfigPack> d(body);
    EXPECT_TRUE(d->IsFlush());
    // The carriage return is dropped, the key ends at the first equals sign, so b gets "x=y", and
    // "plain" has no such sign and is skipped.
    EXPECT_EQ(d->MapData,
              (std::unordered_map<std::string, std::string>{{"a", "1"}, {"b", "x=y"}, {"c", ""}}));
  }
  {
    Decoded<UdpConfigPack> d(Hex("00 03 7A 3D 39"));  // the pooled pack again: only z
    EXPECT_EQ(d->MapData, (std::unordered_map<std::string, std::string>{{"z", "9"}}));
  }
  UdpConfigPack p;
  // Parsing stops at the overlong line without an error: a, read before it, stays, and b, after
  // it, is not reached.
  p.Data = "a=1\n" + std::string(65536, 'x') + "=y\nb=2";
  p.Process();
  EXPECT_EQ(p.MapData, (std::unordered_map<std::string, std::string>{{"a", "1"}}));

  UdpConfigPack set;
  set.Set({{"k", "v"}});
  // Set fills Data at once, with a line end after the pair, so the text is there before anything
  // is written.
  EXPECT_EQ(set.Data, "k=v\n");
  EXPECT_EQ(ToHex(Written(set)), "00 04 6B 3D 76 0A");
  EXPECT_EQ(set.ToString(), "UdpConfigPack,data=k=v\n");
}

TEST(UdpControlPacksTest, RelayCarriesOneCollectorPack) {
  TextPack text;
  text.Pcode = 3;
  text.AddText({TEXT_SQL, 5, "select 1"});
  const std::vector<uint8_t> packed = ToBytesPack(text);

  UdpRelayPack relay;
  relay.Data = packed;
  // With no length in the body, the reader depends on the frame for the size, which the factory
  // puts into Len, as checked below.
  EXPECT_EQ(Written(relay), packed);  // the bytes as they are, no length
  io::DataOutputX frame;
  WriteFrame(frame, relay);
  FrameWalk walk(frame.ToByteArray());
  Frame f;
  ASSERT_TRUE(walk.Next(f));
  EXPECT_EQ(f.Type, RELAY_PACK);
  Decoded<UdpRelayPack> d(std::vector<uint8_t>(f.Body.begin(), f.Body.end()));
  EXPECT_EQ(d->Data, packed);
  EXPECT_EQ(d->Len, static_cast<int32_t>(packed.size()));
  std::unique_ptr<Pack> back = pack::ToPack(d->Data);
  ASSERT_EQ(back->GetPackType(), PACK_TEXT);
  EXPECT_EQ(static_cast<TextPack&>(*back).records.at(0).Text, "select 1");

  UdpRelayPack short_read;
  // Len has to be set before a direct Read. Four bytes are asked for and two are there, so it
  // throws instead of returning a short Data.
  short_read.Len = 4;
  const std::vector<uint8_t> two = Hex("01 02");
  io::DataInputX in(two);
  EXPECT_THROW(short_read.Read(in), korvex::Error);
}

TEST(UdpControlPacksTest, EmptyShortTextIsTwoZeroBytes) {
  UdpConfigPack p;
  EXPECT_EQ(ToHex(Written(p)), "00 00");
  Decoded<UdpConfigPack> d(Hex("00 00"));
  EXPECT_EQ(d->Data, "");
  EXPECT_TRUE(d->MapData.empty());
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::udp
