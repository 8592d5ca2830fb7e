#include "test/support/StandInCollector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/ZipPack.h"
#include "baselib/lang/pack/pack.h"
#include "lang/license/license.h"
#include "test/support/Hex.h"
#include "test/support/StandInCipher.h"
#include "util/crypto/Cypher.h"

namespace korvex::test::support {
namespace {

namespace pack = korvex::baselib::lang::pack;
using korvex::baselib::io::DataInputX;
using korvex::baselib::io::DataOutputX;
using namespace std::chrono_literals;

// 300 is 0x012C, so it shows up as 01 2C at the end of the eight-byte project code in the expected
// bytes.
constexpr int64_t kPcode = 300;
// In decimal 168496141; the error text for a frame sent with kOid + 1 therefore names object
// 168496142.
constexpr int32_t kOid = 0x0A0B0C0D;
// An upper bound, not a pause: the waits return as soon as their condition holds, so raising it
// slows only failing tests.
constexpr auto kWait = 5s;
// Sixteen bytes, both the AES-128 key of the cipher vectors and the master key of the collectors
// started here. At levels 192 and 256 it is shorter than the key size, so the zero fill of short
// keys takes part in those handshakes.
const char* const kMasterHex = "000102030405060708090a0b0c0d0e0f";
const char* const kFipsPlain = "00112233445566778899aabbccddeeff";

// Takes `a` by value and appends to that copy, so a caller's named vector stays as it was.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- cipher ----

TEST(StandInCipherTest, KnownAnswersPerLevel) {
  struct Case {
    int level;
    const char* key;
    std::string data;
    std::string want;
  };
  const std::string p = kFipsPlain;
  const Case cases[] = {
      // FIPS-197 C.1, and the same key given as 20 bytes (cut to 16).
      {128, kMasterHex, p, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {128, "000102030405060708090a0b0c0d0e0f10111213", p, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      // No chaining: equal blocks give equal output.
      {128, kMasterHex, p + p, "69c4e0d86a7b0430d8cdb78070b4c55a69c4e0d86a7b0430d8cdb78070b4c55a"},
      // FIPS-197 C.3: a 32-byte step is its two AES-256 blocks.
      {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", p + p,
       "8ea2b7ca516745bfeafc49904b4960898ea2b7ca516745bfeafc49904b496089"},
      // FIPS-197 C.2 on bytes 0-15 gives dda97ca4864cdfe0 6eaf70a0ec0d7191; then AES-192 of
      // 6eaf70a0ec0d7191 a1a2a3a4a5a6a7a8 (bytes 8-23) is 87f2d1ae9bfb5d93d84db8d4ce627ba4.
      {192, "000102030405060708090a0b0c0d0e0f1011121314151617", p + "a1a2a3a4a5a6a7a8",
       "dda97ca4864cdfe0 87f2d1ae9bfb5d93d84db8d4ce627ba4"},
      {0, kMasterHex, "0102", "0102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    StandInCipher cipher(c.level, Hex(c.key), 0);
    // Both sides pass through ToHex, so the spacing and letter case used in the table do not
    // matter.
    EXPECT_EQ(ToHex(cipher.Encrypt(Hex(c.data))), ToHex(Hex(c.want)));
    // The 24-byte step at level 192 encrypts bytes 8-15 twice, so it can only be undone from its
    // end: bytes 8-23 first, which restores the middle eight bytes that the first block needs.
    EXPECT_EQ(ToHex(cipher.Decrypt(Hex(c.want))), ToHex(Hex(c.data)));
  }
}

TEST(StandInCipherTest, ZeroFillAndShapes) {
  StandInCipher cipher(128, Hex(kMasterHex), 0);
  // Empty input stays empty; no block of fill is added.
  EXPECT_TRUE(cipher.Encrypt({}).empty());
  // 17 bytes: the second block is the last byte with 15 zero bytes.
  const auto out = cipher.Encrypt(Hex(std::string(kFipsPlain) + "7f"));
  // Fatal, because the iterator arithmetic below needs the full 32 bytes.
  ASSERT_EQ(out.size(), 32u);
  // Encrypting 7f alone gives the same zero-filled block, and without chaining its output does not
  // depend on the block before it.
  const auto last = cipher.Encrypt(Hex("7f"));
  EXPECT_EQ(ToHex(std::vector<uint8_t>(out.begin() + 16, out.end())), ToHex(last));
  // 20 bytes are no whole number of 16-byte steps. Encrypt fills such input, but Decrypt throws.
  EXPECT_THROW(cipher.Decrypt(std::vector<uint8_t>(20)), std::invalid_argument);
  EXPECT_THROW(StandInCipher(64, Hex(kMasterHex), 0), std::invalid_argument);
  // A short key is filled with zero bytes.
  EXPECT_EQ(ToHex(StandInCipher::Fit(Hex("01 02"), 4)), "01 02 00 00");
  // The step follows the level, 192 / 8 = 24, even when the key given is a single byte.
  EXPECT_EQ(StandInCipher(192, Hex("01"), 0).Step(), 24u);
}

// The hide key is applied as a repeating four-byte XOR. Byte 4 starts over with 11 (00 ^ 11 = 11)
// and byte 5 takes 22 (FF ^ 22 = DD).
TEST(StandInCipherTest, HideStartsAtTheMostSignificantByte) {
  StandInCipher cipher(128, Hex(kMasterHex), 0x11223344);
  std::vector<uint8_t> data = Hex("00 00 00 00 00 FF");
  cipher.Hide(data);
  EXPECT_EQ(ToHex(data), "11 22 33 44 11 DD");
  // XOR is its own inverse, so hiding a second time restores the data; the same call serves both
  // directions.
  cipher.Hide(data);
  EXPECT_EQ(ToHex(data), "00 00 00 00 00 FF");
  // At level 0 Hide leaves the data alone even though a hide key is set.
  StandInCipher plain(0, {}, 0x11223344);
  plain.Hide(data);
  EXPECT_EQ(ToHex(data), "00 00 00 00 00 FF");
}

// The agent's cipher and this one must agree byte for byte at every level.
TEST(StandInCipherTest, AgreesWithTheAgentCipher) {
  // 28 bytes: longer than the keys of levels 128 and 192 and shorter than that of 256, so the loop
  // covers both cutting a key and filling it with zero bytes.
  const std::vector<uint8_t> key = Hex("0f0e0d0c0b0a09080706050403020100f1f2f3f4f5f6f7f8f9fafbfc");
  for (const int level : {128, 192, 256}) {
    SCOPED_TRACE(level);
    const int64_t step = level / 8;
    StandInCipher mine(level, key, static_cast<int32_t>(0xA1B2C3D4));
    // The agent's cipher is given a key already fitted by Cypher::padding, while StandInCipher
    // fits the raw key itself; equal output therefore also shows that both fit keys alike.
    korvex::util::crypto::Cypher agent(step, korvex::util::crypto::Cypher::padding(key, step),
                                       static_cast<int32_t>(0xA1B2C3D4));
    // The lengths cover empty input, less than a block, exactly one step at 128 (16) and at 192
    // (24), and lengths that need fill at every level: 33 bytes become 48, 48 and 64.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{24}, size_t{33}, size_t{97}}) {
      std::vector<uint8_t> data(n);
      // 7 is odd, so the values do not repeat within 97 bytes and a block put in the wrong place
      // changes the result.
      for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
      const auto sealed = mine.Encrypt(data);
      EXPECT_EQ(ToHex(agent.Encrypt(data)), ToHex(sealed));
      // The two decryptions are compared with each other and not with `data`, because they still
      // carry the zero fill: one byte sealed at level 128 comes back as 16.
      EXPECT_EQ(ToHex(agent.Decrypt(sealed)), ToHex(mine.Decrypt(sealed)));
      std::vector<uint8_t> a = data;
      std::vector<uint8_t> b = data;
      agent.Hide(a);
      mine.Hide(b);
      EXPECT_EQ(ToHex(a), ToHex(b));
    }
  }
}

// ---- wire helpers ----

TEST(StandInWireTest, AccessKeyParts) {
  struct Case {
    int64_t pcode;
    const char* key;
    const char* want;
  };
  // Each number is written as a length byte and its bytes, so 300 is 02 01 2C, and 0 is a lone 00.
  // The second case fills exactly one part, 0x02012C0301020300. In the last two the second part is
  // negative: FF..FE is -2, hence "z2", and 80 00.. is the smallest int64, whose magnitude 2^63 is
  // 8 followed by twelve zeros in base 32.
  const Case cases[] = {
      {0, "", "0"},  // 00 00 and zero fill
      // 02 01 2C | 03 01 02 03 | 00
      {300, "01 02 03", "144445054465999616"},
      // 00 0E 11 22 33 44 55 66 | FF FF FF FF FF FF FF FE
      {0, "11 22 33 44 55 66 FF FF FF FF FF FF FF FE", "3959488260625766-z2"},
      {0, "11 22 33 44 55 66 80 00 00 00 00 00 00 00", "3959488260625766-z8000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string text = StandInCollector::EncodeAccessKey(c.pcode, Hex(c.key));
    EXPECT_EQ(text, c.want);
    // The agent's own parser must read the text back. The key carries its length, so the zero byte
    // that fills up the second case does not become part of the three-byte key.
    const auto parsed = korvex::lang::license::Parse(text);
    EXPECT_EQ(parsed.PCODE, c.pcode);
    EXPECT_EQ(ToHex(parsed.SECURE_KEY), ToHex(Hex(c.key)));
  }
  StandInOptions o;
  // A negative project code, this time through AccessKey(). The text needs only the options, so
  // the collector is never started.
  o.pcode = -5;
  o.master_key = Hex(kMasterHex);
  const auto parsed = korvex::lang::license::Parse(StandInCollector(o).AccessKey());
  EXPECT_EQ(parsed.PCODE, -5);
  EXPECT_EQ(ToHex(parsed.SECURE_KEY), ToHex(Hex(kMasterHex)));
}

TEST(StandInWireTest, FrameAndKeyResetReplyBytes) {
  // Numbers are big-endian and signed values go out in two's complement, so object id -1 is FF FF
  // FF FF. The header is 1 + 1 + 8 + 4 + 4 + 4 = 22 bytes, and its last four hold the payload
  // length, here 2.
  EXPECT_EQ(ToHex(StandInCollector::Frame(254, 300, -1, 0x01020304, Hex("AA BB"))),
            ToHex(Hex("03 | FE | 00 00 00 00 00 00 01 2C | FF FF FF FF | 01 02 03 04 |"
                      " 00 00 00 02 | AA BB")));
  // The secure key is a blob: its length byte 10 (sixteen) stands before the key bytes, while the
  // transfer key, hide key and address have fixed widths.
  EXPECT_EQ(
      ToHex(StandInCollector::KeyResetReply(0x11223344, Hex(kMasterHex), 0x55667788, 0x7F000001)),
      ToHex(Hex("11 22 33 44 | 10 000102030405060708090a0b0c0d0e0f | 55 66 77 88 |"
                " 7F 00 00 01")));
}

// ---- over loopback ----

struct RawFrame {
  uint8_t source = 0;
  uint8_t flag = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
  // Bytes 14-17 of the header; in frames after the handshake they hold the transfer key.
  int32_t key = 0;
  std::vector<uint8_t> header;  // the 22 bytes as read
  std::vector<uint8_t> payload;
};

// The agent's end of one connection, written with plain sockets.
class RawAgent {
 public:
  // Call it only after the collector has started, since the port is read from it here. A failed
  // connect is kept in `connected_` and not reported. Success means only that the kernel completed
  // the connection, not that the collector's thread has taken it yet.
  explicit RawAgent(const StandInCollector& c) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(c.Port());
    inet_pton(AF_INET, c.Address().c_str(), &sa.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  // Leaving the scope closes the connection, so the tests use blocks to end one agent before the
  // next one connects.
  ~RawAgent() { close(fd_); }
  bool Connected() const { return connected_; }

  bool Send(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a connection the
      // peer has closed an error return; without it SIGPIPE would end the test program.
      const ssize_t w = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }

  // The next frame, or nullopt when the stand-in closed the connection or nothing came in time.
  std::optional<RawFrame> Read(std::chrono::milliseconds timeout = kWait) {
    RawFrame f;
    f.header.resize(22);
    // The header must come first and whole, because its last four bytes say how much payload
    // follows. Header and payload each get the full timeout, so one call can last up to twice as
    // long.
    if (!ReadFull(f.header.data(), 22, timeout)) return std::nullopt;
    DataInputX in(f.header);
    f.source = in.ReadByte();
    f.flag = in.ReadByte();
    f.pcode = in.ReadLong();
    f.oid = in.ReadInt();
    f.key = in.ReadInt();
    const int32_t n = in.ReadInt();
    // Bounds the allocation when the length is garbled, yet stays above 8388609, the longest
    // payload a test expects here. After this return the stream is left behind a header, so the
    // next Read would not start at a frame.
    if (n < 0 || n > 16 * 1024 * 1024) return std::nullopt;
    f.payload.resize(static_cast<size_t>(n));
    if (!ReadFull(f.payload.data(), f.payload.size(), timeout)) return std::nullopt;
    return f;
  }

  // True once the stand-in closed the connection (any frames still pending are skipped).
  bool SeesClose() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    uint8_t buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Short polls let the loop look at its deadline again; a time-out here only means nothing
      // has happened yet.
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = recv(fd_, buf, sizeof(buf), 0);
      // 0 is an orderly end of the stream and a negative result an error such as a reset; both
      // count as closed.
      if (r <= 0) return true;
    }
    return false;
  }

 private:
  bool ReadFull(uint8_t* p, size_t n, std::chrono::milliseconds timeout) {
    // One deadline covers all `n` bytes, so a peer that trickles single bytes cannot stretch the
    // wait. With n = 0 the loop is skipped and an empty payload succeeds at once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pf{fd_, POLLIN, 0};
      // The check of `left` has to come before poll, which takes a negative timeout as "wait
      // forever".
      if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
      // Asks for no more than is still missing, so bytes of the following frame stay in the socket
      // for the next Read.
      const ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// A frame as the agent writes it: source 1.
std::vector<uint8_t> AgentFrame(uint8_t flag, int64_t pcode, int32_t oid, uint32_t key,
                                const std::vector<uint8_t>& payload) {
  // `key` goes where the transfer key sits: before the handshake it carries the key word,
  // afterwards the session's transfer key. The length is that of `payload`, so a test that needs a
  // false length patches bytes 18-21 or writes the header itself.
  DataOutputX out;
  out.WriteByte(1).WriteByte(flag).WriteLong(pcode).WriteInt(oid);
  out.WriteInt(static_cast<int32_t>(key)).WriteInt(static_cast<int32_t>(payload.size()));
  out.WriteBytes(payload);
  return out.TakeByteArray();
}

std::vector<uint8_t> KeyResetPayload(const std::string& greeting) {
  DataOutputX out;
  out.WriteText(greeting).WriteText("shop-1").WriteInt(0x7F000001);
  return out.TakeByteArray();
}

// The flag and key word with which the agent announces a level.
std::pair<uint8_t, uint32_t> KeyResetFlag(int level) {
  // Level 128 has a flag of its own, and level 0 is flag 253 with an empty word. The others put
  // the step size into the second byte: 192 / 8 = 24 gives 0x01180000 and 256 / 8 = 32 gives
  // 0x01200000.
  if (level == 128) return {255, 0};
  if (level == 0) return {253, 0};
  return {253, 0x01000000u | (static_cast<uint32_t>(level / 8) << 16)};
}

std::shared_ptr<pack::ParamPack> Command(int32_t id, const std::string& key) {
  // Request and Response keep their defaults; the tests tell packs apart by `id` and by the name
  // of their one string.
  auto p = std::make_shared<pack::ParamPack>();
  p->Id = id;
  p->PutString(key, "v");
  return p;
}

// What the stand-in handed out, as the agent reads it from the reply.
struct Keys {
  int32_t transfer_key = 0;
  std::vector<uint8_t> secure_key;
  int32_t hide_key = 0;
  uint32_t public_ip = 0;
};

// Owns the collector for one test. A test calls Start, or fills `collector_` itself, before it
// creates a RawAgent, which reads the address and port from it.
class StandInTest : public ::testing::Test {
 protected:
  void Start(int level = 128, Misbehaviour m = Misbehaviour::kNone, bool count_only = false,
             bool frame_zipped_profiles = false) {
    StandInOptions o;
    o.count_only = count_only;
    o.frame_zipped_profiles = frame_zipped_profiles;
    o.pcode = kPcode;
    o.master_key = Hex(kMasterHex);
    o.cypher_level = level;
    o.auto_oname = "shop-7";
    o.misbehave = m;
    // A fixed clock whose eight bytes all differ, so the time-sync reply can be compared byte for
    // byte.
    o.clock = [] { return int64_t{0x0102030405060708}; };
    collector_ = std::make_unique<StandInCollector>(o);
    ASSERT_TRUE(collector_->Start());
    // The options leave the port at 0, so the system picks a free one and Port() has to report the
    // one actually bound.
    ASSERT_NE(collector_->Port(), 0);
  }

  // Seals and opens handshake payloads, which travel before there are session keys. Its hide key
  // is 0, as the master key is only used to encrypt.
  StandInCipher Master(int level) const { return StandInCipher(level, Hex(kMasterHex), 0); }

  // Only sends; what comes back is left to the caller. `level` decides both what the agent
  // announces and how it seals, and may differ from the collector's level to provoke a refusal.
  // The return type is void because the ASSERT macros need that.
  void SendKeyReset(RawAgent& agent, int level, const std::string& greeting = "hello",
                    int64_t pcode = kPcode) {
    const auto [flag, word] = KeyResetFlag(level);
    ASSERT_TRUE(agent.Send(
        AgentFrame(flag, pcode, kOid, word, Master(level).Encrypt(KeyResetPayload(greeting)))));
  }

  // A whole handshake at `level`; the reply's header is checked here.
  Keys Handshake(RawAgent& agent, int level) {
    SendKeyReset(agent, level);
    const auto reply = agent.Read();
    EXPECT_TRUE(reply.has_value());
    // A function that returns a value cannot use ASSERT, so a missing reply is reported above and
    // then ends here with empty keys before `reply` is dereferenced.
    if (!reply) return {};
    const auto [flag, word] = KeyResetFlag(level);
    EXPECT_EQ(reply->source, 3);
    EXPECT_EQ(reply->flag, flag);
    EXPECT_EQ(reply->pcode, kPcode);
    EXPECT_EQ(reply->oid, kOid);
    // The decrypted reply still has its zero fill. At level 128 the fields take 4 + 1 + 16 + 4 + 4
    // = 29 of 32 bytes, and the last three are simply not read.
    const auto plain = Master(level).Decrypt(reply->payload);
    DataInputX in(plain);
    Keys k;
    // The reads must follow the field order of KeyResetReply, since nothing in the payload marks
    // where a field begins.
    k.transfer_key = in.ReadInt();
    k.secure_key = in.ReadBlob();
    k.hide_key = in.ReadInt();
    k.public_ip = static_cast<uint32_t>(in.ReadInt());
    return k;
  }

  // The pack protected as the agent protects it for `flag` with the session keys.
  static std::vector<uint8_t> Protect(pack::Pack& p, uint8_t flag, int level, const Keys& k) {
    const StandInCipher session(level, k.secure_key, k.hide_key);
    // Level 0 leaves the pack plain whatever the flag says.
    if (level == 0) return pack::ToBytesPack(p);
    // Only the two low bits select the protection: 1 hides, 2 encrypts, and 0 and 3 leave the pack
    // as it is.
    if ((flag & 3) == 1) {
      auto b = pack::ToBytesPack(p);
      session.Hide(b);
      return b;
    }
    if ((flag & 3) == 2) return session.Encrypt(pack::ToBytesPackECB(p, level / 8));
    return pack::ToBytesPack(p);
  }

  // Counts everything recorded since the collector started, time-sync frames and zip records
  // included. A test that sends in rounds has to add the count from before the round.
  bool WaitCount(size_t n) {
    return collector_->WaitFor([n](const auto& r) { return r.size() >= n; }, kWait);
  }

  // Destroyed after the test body's locals, so the agents have closed their sockets before the
  // collector stops.
  std::unique_ptr<StandInCollector> collector_;
};

class StandInLevelTest : public StandInTest, public ::testing::WithParamInterface<int> {};

TEST_P(StandInLevelTest, HandshakeFramesAndTimeSync) {
  const int level = GetParam();
  Start(level);
  RawAgent agent(*collector_);
  ASSERT_TRUE(agent.Connected());
  const Keys k = Handshake(agent, level);

  // Also makes sure the list has an entry before [0] is read below.
  ASSERT_TRUE(collector_->WaitForConnections(
      [](const auto& c) { return c.size() == 1 && c[0].answered; }, kWait));
  const ConnectionInfo info = collector_->ConnectionInfos()[0];
  EXPECT_EQ(info.number, 1);
  EXPECT_EQ(info.peer_ip, 0x7F000001u);
  EXPECT_EQ(info.key_reset_flag, KeyResetFlag(level).first);
  EXPECT_EQ(info.key_word, KeyResetFlag(level).second);
  EXPECT_EQ(info.oname, "shop-1");
  EXPECT_EQ(info.ip, 0x7F000001);
  EXPECT_EQ(info.oid, kOid);
  EXPECT_EQ(k.transfer_key, info.transfer_key);
  EXPECT_EQ(ToHex(k.secure_key), ToHex(info.secure_key));
  // The secure key is as long as one step, for example 24 bytes at level 192; at level 0 it is
  // still 16 bytes.
  EXPECT_EQ(k.secure_key.size(), level == 0 ? 16u : static_cast<size_t>(level / 8));
  EXPECT_EQ(k.hide_key, info.hide_key);
  EXPECT_EQ(k.public_ip, 0x7F000001u);

  const auto tk = static_cast<uint32_t>(k.transfer_key);
  for (const uint8_t flag : {0, 1, 2, 3}) {
    // The flag doubles as the pack's id and as part of its key, so each recorded frame can be
    // matched to the flag it was sent with.
    auto p = Command(flag, "k" + std::to_string(flag));
    ASSERT_TRUE(agent.Send(AgentFrame(flag, kPcode, kOid, tk, Protect(*p, flag, level, k))));
  }
  ASSERT_TRUE(agent.Send(AgentFrame(254, kPcode, kOid, tk, Hex("00 00 01 7F 00 00 00 2A"))));
  // Four packs and the time-sync frame.
  ASSERT_TRUE(WaitCount(5));

  // Time-sync reply: t1 echoed, then the collector clock.
  const auto sync = agent.Read();
  ASSERT_TRUE(sync.has_value());
  // Builds only the first 18 header bytes; the expected length 00 00 00 10 follows in the literal,
  // for 8 echoed bytes and 8 clock bytes.
  DataOutputX head;
  head.WriteByte(3).WriteByte(254).WriteLong(kPcode).WriteInt(kOid).WriteInt(k.transfer_key);
  EXPECT_EQ(ToHex(Cat(sync->header, sync->payload)),
            ToHex(Cat(head.TakeByteArray(), Hex("00 00 00 10 | 00 00 01 7F 00 00 00 2A |"
                                                " 01 02 03 04 05 06 07 08"))));

  const auto got = collector_->Received();
  ASSERT_EQ(got.size(), 5u);
  for (int flag = 0; flag < 4; flag++) {
    SCOPED_TRACE(flag);
    // Frames of one connection are recorded in the order they were sent, so the index equals the
    // flag.
    const ReceivedFrame& f = got[static_cast<size_t>(flag)];
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.connection, 1);
    EXPECT_EQ(f.flag, flag);
    EXPECT_EQ(f.transfer_key, k.transfer_key);
    ASSERT_NE(f.pack, nullptr);
    // Has to be fatal: the static_cast below does not check the type itself.
    ASSERT_EQ(f.pack->GetPackType(), pack::PACK_PARAMETER);
    const auto& pp = static_cast<const pack::ParamPack&>(*f.pack);
    EXPECT_EQ(pp.Id, flag);
    EXPECT_EQ(pp.GetString("k" + std::to_string(flag)), "v");
  }
  EXPECT_EQ(got[4].flag, 254);
  EXPECT_EQ(got[4].pack, nullptr);
  EXPECT_EQ(got[4].time_sync, 0x0000017F0000002A);
  EXPECT_EQ(got[4].error, "");
}

TEST_P(StandInLevelTest, CommandsAreProtectedByTheirFlag) {
  const int level = GetParam();
  Start(level);
  RawAgent agent(*collector_);
  // No wait here: once the agent holds the keys, a command can be sent.
  const Keys k = Handshake(agent, level);
  const StandInCipher session(level, k.secure_key, k.hide_key);

  for (const uint8_t flag : {0, 1, 2}) {
    SCOPED_TRACE(flag);
    // A new pack each time, so Request is 0 and SendCommand hands out the next id; reusing one
    // pack would keep its first id.
    pack::ParamPack p;
    p.Id = 12;
    p.PutString("config_type", "text");
    const int64_t id = collector_->SendCommand(p, flag);
    EXPECT_EQ(id, flag + 1);  // request ids count from 1
    const auto f = agent.Read();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->source, 3);
    EXPECT_EQ(f->flag, flag);
    EXPECT_EQ(f->pcode, kPcode);
    EXPECT_EQ(f->oid, kOid);
    EXPECT_EQ(f->key, k.transfer_key);
    std::vector<uint8_t> plain = f->payload;
    // Undoes the protection with the same session keys the agent would use. At level 0 the payload
    // is plain for every flag and is taken as it came.
    if (level > 0 && flag == 1) session.Hide(plain);
    if (level > 0 && flag == 2) {
      EXPECT_EQ(plain.size() % static_cast<size_t>(level / 8), 0u);
      plain = session.Decrypt(plain);
    }
    const auto back = pack::ToPack(plain);
    ASSERT_EQ(back->GetPackType(), pack::PACK_PARAMETER);
    const auto& bp = static_cast<const pack::ParamPack&>(*back);
    EXPECT_EQ(bp.Id, 12);
    // The id that SendCommand returns must also be the one inside the pack, since an answer is
    // matched by it.
    EXPECT_EQ(bp.Request, id);
    EXPECT_EQ(bp.GetString("config_type"), "text");
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, StandInLevelTest, ::testing::Values(0, 128, 192, 256));

TEST_F(StandInTest, ObjectNameRequestIsAnswered) {
  Start(128);
  RawAgent agent(*collector_);
  DataOutputX req;
  req.WriteText("agent-{ip3}").WriteInt(0x7F000001);
  // The key word has the layout KeyResetFlag uses, with step 0x10 = 16 for level 128. The payload
  // is sealed with the master key, as no session keys exist yet.
  ASSERT_TRUE(
      agent.Send(AgentFrame(252, kPcode, 0, 0x01100000, Master(128).Encrypt(req.TakeByteArray()))));
  const auto reply = agent.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->flag, 252);
  const auto plain = Master(128).Decrypt(reply->payload);
  DataInputX in(plain);
  EXPECT_EQ(in.ReadText(), "shop-7");
  // The key reset follows on the same connection.
  EXPECT_NE(Handshake(agent, 128).transfer_key, 0);
  // Both requests came over one connection, so they land in the same entry.
  const auto info = collector_->ConnectionInfos().at(0);
  EXPECT_TRUE(info.oname_requested);
  EXPECT_EQ(info.oname_key_word, 0x01100000u);
  EXPECT_EQ(info.oname_pattern, "agent-{ip3}");
  EXPECT_EQ(info.oname_ip, 0x7F000001);
}

TEST_F(StandInTest, RefusedHandshakesCloseTheConnection) {
  struct Case {
    const char* name;
    int agent_level;
    const char* greeting;
    int64_t pcode;
    // Only a part of the expected text; it is searched for in ConnectionInfo::error.
    const char* error;
  };
  const Case cases[] = {
      {"greeting", 128, "hallo", kPcode, "greeting \"hallo\""},
      {"level", 256, "hello", kPcode, "for level 128"},
      {"project", 128, "hello", kPcode + 1, "project 301"},
  };
  Start(128);
  // All cases share one collector and its list of connections keeps the closed ones, so the
  // expected size grows by one per case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    n++;
    RawAgent agent(*collector_);
    SendKeyReset(agent, c.agent_level, c.greeting, c.pcode);
    EXPECT_TRUE(agent.SeesClose());
    // The agent can notice the close before the store shows it, so the entry is waited for and not
    // read straight away.
    ASSERT_TRUE(collector_->WaitForConnections(
        [n](const auto& v) { return v.size() == static_cast<size_t>(n) && !v.back().open; },
        kWait));
    const auto info = collector_->ConnectionInfos().back();
    EXPECT_FALSE(info.answered);
    EXPECT_NE(info.error.find(c.error), std::string::npos) << info.error;
  }

  // An ordinary frame before the key reset.
  RawAgent agent(*collector_);
  ASSERT_TRUE(agent.Send(AgentFrame(2, kPcode, kOid, 0, Hex("00"))));
  EXPECT_TRUE(agent.SeesClose());
  // Three connections from the table and this one make four.
  ASSERT_TRUE(collector_->WaitForConnections(
      [](const auto& v) { return v.size() == 4 && !v.back().open; }, kWait));
  EXPECT_EQ(collector_->ConnectionInfos().back().error, "frame with flag 2 before the key reset");
  // Neither handshake requests nor the frame refused here count as received frames.
  EXPECT_TRUE(collector_->Received().empty());
}

TEST_F(StandInTest, Misbehaviours) {
  Start(128);

  // The mode is switched while the collector runs, and each time before the next agent connects,
  // so the new connection meets it from its start.
  collector_->SetMisbehaviour(Misbehaviour::kWrongPcode);
  {
    RawAgent agent(*collector_);
    SendKeyReset(agent, 128);
    const auto reply = agent.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->pcode, kPcode + 1);
  }

  collector_->SetMisbehaviour(Misbehaviour::kCloseOnAccept);
  {
    RawAgent agent(*collector_);
    EXPECT_TRUE(agent.SeesClose());
  }

  collector_->SetMisbehaviour(Misbehaviour::kCloseAfterHandshake);
  {
    RawAgent agent(*collector_);
    SendKeyReset(agent, 128);
    // The reply must still arrive whole before the connection ends.
    EXPECT_TRUE(agent.Read().has_value());
    EXPECT_TRUE(agent.SeesClose());
  }

  collector_->SetMisbehaviour(Misbehaviour::kNoKeyReply);
  {
    RawAgent agent(*collector_);
    SendKeyReset(agent, 128);
    // Each block above made one connection, so this is the fourth. A filled `oname` proves that
    // the request was read, which makes the silence below a withheld reply and not a slow one.
    ASSERT_TRUE(collector_->WaitForConnections(
        [](const auto& v) { return v.size() == 4 && !v.back().oname.empty(); }, kWait));
    // Nothing comes back, and the connection stays open.
    EXPECT_FALSE(agent.Read(200ms).has_value());
    EXPECT_TRUE(collector_->ConnectionInfos().back().open);
  }
}

TEST_F(StandInTest, PayloadLengthLimit) {
  Start(128);
  {
    // Exactly the limit is read: a pack followed by zero bytes, flagged as plain.
    RawAgent agent(*collector_);
    const Keys k = Handshake(agent, 128);
    auto p = Command(1, "a");
    std::vector<uint8_t> payload = pack::ToBytesPack(*p);
    payload.resize(StandInCollector::kReadMax, 0);
    ASSERT_TRUE(
        agent.Send(AgentFrame(0, kPcode, kOid, static_cast<uint32_t>(k.transfer_key), payload)));
    ASSERT_TRUE(WaitCount(1));
    const auto f = collector_->Received().at(0);
    EXPECT_EQ(f.payload_size, StandInCollector::kReadMax);
    ASSERT_NE(f.pack, nullptr);
    // Flag 0 allows no fill, so the zero bytes are reported as left over, yet the pack in front of
    // them is still decoded.
    EXPECT_NE(f.error.find("bytes after the pack"), std::string::npos) << f.error;
  }
  {
    // One byte more is refused before anything is read or allocated.
    RawAgent agent(*collector_);
    const Keys k = Handshake(agent, 128);
    // A declared length of 0 is within range and leaves the connection open; only the next frame
    // ends it.
    ASSERT_TRUE(agent.Send(AgentFrame(0, kPcode, kOid, static_cast<uint32_t>(k.transfer_key), {})));
    std::vector<uint8_t> over =
        AgentFrame(0, kPcode, kOid, static_cast<uint32_t>(k.transfer_key), {});
    // Bytes 18-21 hold the big-endian length: 0x00800001 is 8388609. No payload follows, so the
    // refusal has to come from the header alone.
    over[18] = 0x00, over[19] = 0x80, over[20] = 0x00, over[21] = 0x01;  // 8388609
    ASSERT_TRUE(agent.Send(over));
    EXPECT_TRUE(agent.SeesClose());
    ASSERT_TRUE(collector_->WaitForConnections(
        [](const auto& v) { return v.size() == 2 && !v[1].open; }, kWait));
    EXPECT_EQ(collector_->ConnectionInfos()[1].error,
              "declared payload length 8388609 out of range");
  }
}

TEST_F(StandInTest, BadPayloadsAreRecordedAndReadingGoesOn) {
  Start(128);
  RawAgent agent(*collector_);
  const Keys k = Handshake(agent, 128);
  const auto tk = static_cast<uint32_t>(k.transfer_key);
  auto p = Command(1, "a");
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    // Part of the text expected in ReceivedFrame::error. An empty string matches anything, so
    // those cases only require that some error is set.
    const char* error;
  };
  const std::vector<uint8_t> good = pack::ToBytesPack(*p);
  // `tk ^ 1` flips the lowest bit and so differs from the real key whatever value was handed out.
  // The encrypted case has 3 bytes, which is no multiple of the 16-byte step.
  const Case cases[] = {
      {"unknown code", AgentFrame(0, kPcode, kOid, tk, Hex("03 02 00")), ""},
      {"short", AgentFrame(0, kPcode, kOid, tk, Hex("01 00 00")), ""},
      {"trailing", AgentFrame(0, kPcode, kOid, tk, Cat(good, Hex("00"))), "1 bytes after the pack"},
      {"cipher tail", AgentFrame(2, kPcode, kOid, tk, Hex("00 01 02")), "not a multiple"},
      {"transfer key", AgentFrame(0, kPcode, kOid, tk ^ 1, good), "transfer key"},
      {"object", AgentFrame(0, kPcode, kOid + 1, tk, good), "object 168496142"},
  };
  for (const Case& c : cases) ASSERT_TRUE(agent.Send(c.frame));
  ASSERT_TRUE(agent.Send(AgentFrame(0, kPcode, kOid, tk, good)));
  ASSERT_TRUE(WaitCount(std::size(cases) + 1));
  const auto got = collector_->Received();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_FALSE(got[i].error.empty());
    EXPECT_NE(got[i].error.find(cases[i].error), std::string::npos) << got[i].error;
  }
  EXPECT_EQ(got.back().error, "");
  EXPECT_NE(got.back().pack, nullptr);
  EXPECT_TRUE(collector_->ConnectionInfos().at(0).open);
}

TEST_F(StandInTest, ZipEnvelopesAreOpened) {
  Start(128);
  RawAgent agent(*collector_);
  const Keys k = Handshake(agent, 128);
  const auto tk = static_cast<uint32_t>(k.transfer_key);

  for (const int64_t min_size : {0, 1 << 20}) {  // gzipped, then plain
    SCOPED_TRACE(min_size);
    std::vector<std::unique_ptr<pack::Pack>> packs;
    for (int i = 0; i < 2; i++) {
      auto pp = std::make_unique<pack::ParamPack>();
      pp->Id = 40 + i;
      // Differs from the envelope's object id on purpose: the recorded pack must show the
      // envelope's kOid and not 99.
      pp->Oid = 99;
      packs.push_back(std::move(pp));
    }
    pack::ZipPack z;
    z.SetRecords(packs);
    // With 0 the records are gzipped; 1 << 20 is far above the size of two small packs, so they
    // stay plain.
    z.Compress(min_size);
    z.Pcode = kPcode;
    z.Oid = kOid;
    const size_t before = collector_->Received().size();
    ASSERT_TRUE(agent.Send(AgentFrame(0, kPcode, kOid, tk, pack::ToBytesPack(z))));
    // One envelope and its two records, the envelope first.
    ASSERT_TRUE(WaitCount(before + 3));
    const auto got = collector_->Received();
    EXPECT_EQ(got[before].pack->GetPackType(), pack::PACK_ZIP);
    EXPECT_FALSE(got[before].in_zip);
    for (int i = 0; i < 2; i++) {
      const ReceivedFrame& r = got[before + 1 + static_cast<size_t>(i)];
      EXPECT_TRUE(r.in_zip);
      EXPECT_EQ(r.error, "");
      ASSERT_EQ(r.pack->GetPackType(), pack::PACK_PARAMETER);
      const auto& pp = static_cast<const pack::ParamPack&>(*r.pack);
      EXPECT_EQ(pp.Id, 40 + i);
      EXPECT_EQ(pp.Oid, kOid);  // the envelope's identity
    }
  }

  // A damaged gzip stream is recorded on the envelope.
  pack::ZipPack bad;
  // The fields are set by hand, bypassing SetRecords and Compress. The bytes begin like a gzip
  // stream but stop after 5, inside its 10-byte header.
  bad.Status = pack::ZIPPED;
  bad.RecordCount = 1;
  bad.Records = Hex("1F 8B 08 00 00");
  ASSERT_TRUE(agent.Send(AgentFrame(0, kPcode, kOid, tk, pack::ToBytesPack(bad))));
  // The last frame stored so far is a sound record, so this first holds once the damaged envelope
  // is in.
  ASSERT_TRUE(collector_->WaitFor(
      [](const auto& r) { return !r.empty() && !r.back().error.empty(); }, kWait));
  EXPECT_NE(collector_->Received().back().error.find("gunzip"), std::string::npos);
}

TEST_F(StandInTest, ZippedProfilesAreFramedNotDecoded) {
  Start(128, Misbehaviour::kNone, false, true);
  RawAgent agent(*collector_);
  const Keys k = Handshake(agent, 128);
  const auto tk = static_cast<uint32_t>(k.transfer_key);
  // Type code, header (pcode of no bytes, oid, time), the record's format mark, then the record
  // and the steps as blobs; of their contents only the record's leading Txid is read.
  const std::vector<uint8_t> profile =
      Hex("03 00  00  00 00 00 07  00 00 00 00 00 00 00 01  0A  "
          "0A 00 00 01 02 03 04 05 06 AA BB  01 CC");
  pack::ParamPack pp;
  pp.Id = 40;
  struct Case {
    const char* name;
    std::vector<uint8_t> records;
    // The record count the envelope declares; where reading a record fails it is higher than the
    // number of `types`.
    int64_t count;
    std::vector<int16_t> types;  // of the records, in order
    const char* error;
    // The record's blob is 0A (ten) bytes long and starts with 00 00 01 02 03 04 05 06, which read
    // as one number is 0x010203040506.
    std::vector<int64_t> txids;  // of the records, 0 for one decoded
  };
  const Case cases[] = {
      {"profiles around another pack",
       Cat(Cat(profile, pack::ToBytesPack(pp)), profile),
       3,
       {pack::PACK_PROFILE, pack::PACK_PARAMETER, pack::PACK_PROFILE},
       "",
       {0x010203040506, 0, 0x010203040506}},
      // The record's blob claims 5 bytes where one is left.
      {"record past the end",
       Hex("03 00  00  00 00 00 07  00 00 00 00 00 00 00 01  0A  05 AA"),
       1,
       {},
       "Read Error size=5",
       {}},
      {"older record format",
       Hex("03 00  00  00 00 00 07  00 00 00 00 00 00 00 01  09  00  00"),
       1,
       {},
       "not supported version",
       {}},
      {"bytes after the last record",
       Cat(profile, Hex("00")),
       1,
       {pack::PACK_PROFILE},
       "1 bytes after the zip records",
       {0x010203040506}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pack::ZipPack z;
    z.Records = c.records;
    z.RecordCount = c.count;
    z.Pcode = kPcode;
    z.Oid = kOid;
    const size_t before = collector_->Received().size();
    ASSERT_TRUE(agent.Send(AgentFrame(0, kPcode, kOid, tk, pack::ToBytesPack(z))));
    // The envelope is recorded in every case, and records read before an error are kept: the last
    // case yields two frames although its envelope carries an error.
    ASSERT_TRUE(WaitCount(before + 1 + c.types.size()));
    const auto got = collector_->Received();
    EXPECT_EQ(got[before].pack_type, pack::PACK_ZIP);
    EXPECT_NE(got[before].error.find(c.error), std::string::npos) << got[before].error;
    // An empty search text is found in any string, so the line above says nothing for the sound
    // case; this one demands that an error is set exactly when one is expected.
    EXPECT_EQ(c.error[0] == 0, got[before].error.empty()) << got[before].error;
    for (size_t i = 0; i < c.types.size(); i++) {
      const ReceivedFrame& r = got[before + 1 + i];
      EXPECT_TRUE(r.in_zip);
      EXPECT_EQ(r.pack_type, c.types[i]);
      // Only what is not a profile is decoded.
      EXPECT_EQ(r.pack == nullptr, c.types[i] == pack::PACK_PROFILE);
      EXPECT_EQ(r.txid, c.txids[i]);
    }
  }
}

TEST_F(StandInTest, OddCommandFrames) {
  Start(128);
  RawAgent agent(*collector_);
  const Keys k = Handshake(agent, 128);
  ASSERT_TRUE(collector_->WaitForConnections(
      [](const auto& c) { return c.size() == 1 && c[0].answered; }, kWait));

  pack::ParamPack p;
  p.Id = 4;
  // SendCommand numbers only packs whose Request is 0, so 77 goes out unchanged and is returned.
  p.Request = 77;  // kept
  CommandFrame other;
  other.flag = 1;
  // Changes only the object id in the frame header; the transfer key stays that of the connection.
  other.oid = kOid + 1;
  EXPECT_EQ(collector_->SendCommand(p, other), 77);
  auto f = agent.Read();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->oid, kOid + 1);
  EXPECT_EQ(f->key, k.transfer_key);

  // The largest frame the agent reads, and one byte over: both sent whole, on a thread of their
  // own because the agent side reads them here.
  for (const int32_t n : {StandInCollector::kReadMax, StandInCollector::kReadMax + 1}) {
    SCOPED_TRACE(n);
    CommandFrame big;
    big.flag = 0;
    big.payload_length = n;
    // Socket buffers cannot be counted on to hold 8 MiB, so SendCommand can block until the agent
    // side reads; calling it on this thread could hang the test. `p` and `big` are shared by
    // reference and left alone until get() returns.
    auto sent = std::async(std::launch::async, [&] { return collector_->SendCommand(p, big); });
    f = agent.Read();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payload.size(), static_cast<size_t>(n));
    EXPECT_EQ(sent.get(), 77);
    // The pack stands at the front and the zero bytes behind it do not disturb reading it.
    EXPECT_EQ(pack::ToPack(f->payload)->GetPackType(), pack::PACK_PARAMETER);
  }
}

TEST_F(StandInTest, NewestConnectionTakesCommandsAndCloseReachesAll) {
  Start(0);
  // Expected not to hold, so the short timeout is the whole cost of the check.
  EXPECT_FALSE(collector_->WaitFor([](const auto& r) { return !r.empty(); }, 10ms));
  pack::ParamPack p;
  EXPECT_EQ(collector_->SendCommand(p, 2), 0);  // no connection yet

  RawAgent first(*collector_);
  Handshake(first, 0);
  RawAgent second(*collector_);
  Handshake(second, 0);
  ASSERT_TRUE(collector_->WaitForConnections(
      [](const auto& c) { return c.size() == 2 && c[0].answered && c[1].answered; }, kWait));
  EXPECT_NE(collector_->SendCommand(p, 2), 0);
  EXPECT_TRUE(second.Read().has_value());
  // The command went to `second`; here a short silence is the expected result.
  EXPECT_FALSE(first.Read(100ms).has_value());

  collector_->CloseConnections();
  EXPECT_TRUE(first.SeesClose());
  EXPECT_TRUE(second.SeesClose());
  ASSERT_TRUE(collector_->WaitForConnections([](const auto& c) { return !c[0].open && !c[1].open; },
                                             kWait));
  // Counts accepted connections, so closed ones are still included.
  EXPECT_EQ(collector_->Connections(), 2u);
}

// Ask waits for the answer to its own request, also where the stand-in keeps no frames.
TEST_F(StandInTest, AskTakesTheAnswerToItsRequest) {
  // Options of its own, because Start has no parameter for `keep_received`.
  StandInOptions o;
  o.pcode = kPcode;
  o.master_key = Hex(kMasterHex);
  o.cypher_level = 0;
  o.keep_received = false;
  collector_ = std::make_unique<StandInCollector>(o);
  ASSERT_TRUE(collector_->Start());
  pack::ParamPack p;
  p.Id = 35;
  EXPECT_EQ(collector_->Ask(p, 0, kWait), nullptr);  // no connection yet

  RawAgent agent(*collector_);
  const Keys k = Handshake(agent, 0);
  ASSERT_TRUE(collector_->WaitForConnections(
      [](const auto& c) { return c.size() == 1 && c[0].answered; }, kWait));
  const auto tk = static_cast<uint32_t>(k.transfer_key);
  pack::ParamPack ask;
  ask.Id = 35;
  // Ask blocks until its answer arrives, so it runs on another thread while this one plays the
  // agent.
  auto asked = std::async(std::launch::async, [&] { return collector_->Ask(ask, 0, kWait); });
  const auto f = agent.Read();
  ASSERT_TRUE(f.has_value());
  // The pack is a temporary that lives to the end of this statement; the id is copied out before
  // it is gone.
  const int64_t id = static_cast<const pack::ParamPack&>(*pack::ToPack(f->payload)).Request;
  ASSERT_NE(id, 0);
  // Another request's answer first; then this one's.
  for (const int64_t response : {id + 1, id}) {
    // Response ties an answer to its request. The first pack names id + 1, which nobody asked for,
    // and must not wake Ask; the value stored in it shows which of the two was returned.
    pack::ParamPack answer;
    answer.Response = response;
    answer.PutLong("answers", response);
    ASSERT_TRUE(agent.Send(AgentFrame(0, kPcode, kOid, tk, pack::ToBytesPack(answer))));
  }
  const auto got = asked.get();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->GetLong("answers"), id);

  // Unanswered: nothing after the time-out.
  pack::ParamPack again;
  EXPECT_EQ(collector_->Ask(again, 0, 100ms), nullptr);
  // The command did reach the agent, so the null above came from the time-out and not from a
  // failed send.
  EXPECT_TRUE(agent.Read().has_value());
}

TEST_F(StandInTest, TimeSyncReplyWaitsForTheDelay) {
  StandInOptions o;
  o.pcode = kPcode;
  o.master_key = Hex(kMasterHex);
  o.time_sync_delay_ms = 150;
  collector_ = std::make_unique<StandInCollector>(o);
  ASSERT_TRUE(collector_->Start());
  RawAgent agent(*collector_);
  const Keys k = Handshake(agent, 128);
  // Taken before the request is sent, so transport time only adds to the result. Only the lower
  // bound is checked, which a slow machine cannot break.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.Send(AgentFrame(254, kPcode, kOid, static_cast<uint32_t>(k.transfer_key),
                                    Hex("00 00 00 00 00 00 00 01"))));
  ASSERT_TRUE(agent.Read().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// Frames are counted only once read whole, however TCP cuts or joins them; their payloads are
// never looked at. Time sync is still answered, and an oversized length still ends the connection.
TEST_F(StandInTest, CountOnlyCountsWholeFrames) {
  Start(128, Misbehaviour::kNone, true);
  RawAgent agent(*collector_);
  const Keys k = Handshake(agent, 128);
  const auto tk = static_cast<uint32_t>(k.transfer_key);
  // Payloads that neither decrypt nor decode; one larger than a single read takes.
  std::vector<uint8_t> frames;
  int64_t bytes = 0;
  for (const size_t n : {size_t{0}, size_t{5}, size_t{16}, size_t{300000}, size_t{1}}) {
    frames = Cat(frames, AgentFrame(2, kPcode, kOid, tk, std::vector<uint8_t>(n, 0xEE)));
    bytes += static_cast<int64_t>(n);
  }
  // 22 header bytes and 40 of payload. Cutting at 30 sends the whole header and 8 payload bytes,
  // so the length is known while the frame is still incomplete.
  const auto cut = AgentFrame(1, kPcode, kOid, tk, std::vector<uint8_t>(40, 0xEE));
  const auto half = static_cast<std::ptrdiff_t>(30);
  ASSERT_TRUE(agent.Send(Cat(frames, {cut.begin(), cut.begin() + half})));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Polled, because counted frames are not recorded and WaitFor looks only at recorded ones.
  while (collector_->CountedFrames() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // The half frame sent along with the five is not in the count, nor are its 8 payload bytes in
  // the sum of 300022.
  EXPECT_EQ(collector_->CountedFrames(), 5);
  EXPECT_EQ(collector_->CountedPayloadBytes(), bytes);

  // The time-sync reply comes after the rest of the cut frame was counted.
  ASSERT_TRUE(agent.Send(Cat({cut.begin() + half, cut.end()},
                             AgentFrame(254, kPcode, kOid, tk, Hex("00 00 01 7F 00 00 00 2A")))));
  const auto sync = agent.Read();
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(sync->flag, 254);
  EXPECT_EQ(ToHex(sync->payload), ToHex(Hex("00 00 01 7F 00 00 00 2A 01 02 03 04 05 06 07 08")));
  EXPECT_EQ(collector_->CountedFrames(), 6);
  EXPECT_EQ(collector_->CountedPayloadBytes(), bytes + 40);
  const auto got = collector_->Received();
  // Of all the frames sent, only the time-sync frame enters the store.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flag, 254);
  EXPECT_EQ(got[0].time_sync, 0x0000017F0000002A);

  DataOutputX over;
  // Written by hand because AgentFrame declares the real payload size. Only the header is sent,
  // and its length is one over the limit.
  over.WriteByte(1).WriteByte(2).WriteLong(kPcode).WriteInt(kOid).WriteInt(k.transfer_key);
  over.WriteInt(StandInCollector::kReadMax + 1);
  ASSERT_TRUE(agent.Send(over.TakeByteArray()));
  EXPECT_TRUE(agent.SeesClose());
  ASSERT_TRUE(collector_->WaitForConnections([](const auto& c) { return !c.at(0).open; }, kWait));
  EXPECT_NE(collector_->ConnectionInfos()[0].error.find("out of range"), std::string::npos);
  // The refused frame leaves the count as it was.
  EXPECT_EQ(collector_->CountedFrames(), 6);
}

TEST(StandInStartTest, RefusesAddressesOffLoopback) {
  StandInOptions o;
  o.address = "10.0.0.1";
  // Start itself refuses the address and returns false.
  EXPECT_FALSE(StandInCollector(o).Start());
  o.address = "127.0.0.2";
  StandInCollector c(o);
  ASSERT_TRUE(c.Start());
  RawAgent agent(c);
  EXPECT_TRUE(agent.Connected());
}

}  // namespace
}  // namespace korvex::test::support
