/*
 * Feeds hand-built key-reset replies to UpdateNetCypherKey and checks the session record and
 * public address that result. Each test writes a configuration with the wanted cypher_level,
 * brings the master record up to date and then passes replies, sealed at level 128 and plain at
 * level 0. The session and master records are process-wide, so keys from one test remain for the
 * next.
 */
#include "agent/secure/SecuritySession.h"

#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/util/envutil/envutil.h"
#include "error/Error.h"
#include "test/support/Hex.h"
#include "test/support/TempDir.h"
#include "test/support/TestLogHome.h"
#include "util/crypto/crypto.h"

namespace korvex::agent::secure {

using korvex::test::support::UseProgramLogHome;
namespace {

using test::support::Hex;
using test::support::TempDir;
using test::support::ToHex;
namespace config = korvex::agent::config;

// TRANSFER_KEY 11223344 | SECURE_KEY blob of 16 bytes 00..0F | HIDE_KEY A1B2C3D4 |
// PUBLIC_IP C0A80102 (192.168.1.2)
const char* const REPLY = "11223344 | 10 000102030405060708090A0B0C0D0E0F | A1B2C3D4 | C0A80102";

class UpdateNetCypherKeyTest : public ::testing::Test {
 protected:
  // The access key gives project code 12345 and master key bytes 01 02 03 04 05.
  void Configure(const std::string& level) {
    UseProgramLogHome();
    korvex::baselib::util::envutil::Set("KORVEX_CONFIG_HOME", home.Path().string());
    home.Write("korvex.conf",
               "accesskey = x800060sga082-x610500000000\ncypher_level = " + level + "\n");
    config::ResetForTest();
    // The first GetSecurityMaster call updates by itself, but the record lasts for the whole
    // process, so later tests need this call to take up the new level.
    GetSecurityMaster().update();
  }
  void TearDown() override { config::ResetForTest(); }

  static std::vector<uint8_t> Sealed(const std::vector<uint8_t>& plain) {
    // Same key bytes, zero hide key and level as the master cipher after Configure("128"), so that
    // cipher can decrypt the result.
    return korvex::util::crypto::NewCypher(Hex("0102030405"), 0, 128)->Encrypt(plain);
  }

  TempDir home;
};

TEST_F(UpdateNetCypherKeyTest, InstallsTheSessionKeysOfAnEncryptedReply) {
  Configure("128");
  UpdateNetCypherKey(Sealed(Hex(REPLY)));
  const auto s = GetSecuritySession();
  EXPECT_EQ(s->TRANSFER_KEY, 0x11223344);
  EXPECT_EQ(ToHex(s->SECURE_KEY), ToHex(Hex("000102030405060708090A0B0C0D0E0F")));
  EXPECT_EQ(s->HIDE_KEY, static_cast<int32_t>(0xA1B2C3D4u));
  EXPECT_EQ(GetSecurityMaster().PUBLIC_IP(), static_cast<int32_t>(0xC0A80102u));
  // The session cipher is AES-128 with the session key and hides with the hide key.
  ASSERT_NE(s->Cypher, nullptr);
  EXPECT_EQ(ToHex(s->Cypher->Encrypt(Hex("00112233445566778899aabbccddeeff"))),
            ToHex(Hex("69c4e0d86a7b0430d8cdb78070b4c55a")));
  // Hiding zeros exposes the hide key's bytes, high byte first, starting over at the fifth.
  std::vector<uint8_t> zeros(5, 0);
  s->Cypher->Hide(zeros);
  EXPECT_EQ(ToHex(zeros), ToHex(Hex("A1 B2 C3 D4 A1")));
}

TEST_F(UpdateNetCypherKeyTest, LevelZeroReplyIsPlain) {
  Configure("0");
  UpdateNetCypherKey(Hex(REPLY));
  const auto s = GetSecuritySession();
  EXPECT_EQ(s->TRANSFER_KEY, 0x11223344);
  EXPECT_EQ(s->Cypher->Block(), 0);
}

TEST_F(UpdateNetCypherKeyTest, ShortReplyFailsAndInstallsNoPartialKeys) {
  Configure("0");
  UpdateNetCypherKey(Hex(REPLY));
  const auto before = GetSecuritySession();
  struct Case {
    const char* name;
    const char* payload;
    bool session_replaced;
  };
  // 02 is the blob length and AAAA its two bytes. Only the last payload carries all three session
  // fields, and it replaces the record although the missing address still throws.
  const Case cases[] = {
      {"empty", "", false},
      {"transfer key only", "01020304", false},
      {"ends before the hide key", "01020304 | 02 AAAA", false},
      {"ends before the public address", "01020304 | 02 AAAA | 0A0B0C0D", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_THROW(UpdateNetCypherKey(Hex(tc.payload)), Error);
    const auto after = GetSecuritySession();
    if (tc.session_replaced) {
      EXPECT_EQ(after->TRANSFER_KEY, 0x01020304);
      EXPECT_EQ(after->HIDE_KEY, 0x0A0B0C0D);
    } else {
      // Compares pointers: the very same record must remain.
      EXPECT_EQ(after, before);
    }
  }
}

}  // namespace
}  // namespace korvex::agent::secure
