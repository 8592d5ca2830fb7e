#include "agent/secure/SecurityMaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "baselib/util/envutil/envutil.h"
#include "test/support/TempDir.h"
#include "test/support/TestLogHome.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::secure {

using korvex::test::support::UseProgramLogHome;
namespace {

using test::support::TempDir;
namespace config = korvex::agent::config;
namespace envutil = korvex::baselib::util::envutil;

// A configuration home holding korvex.conf, loaded afresh as the configuration.
class SecurityMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"korvex.name", "korvex.oname", "korvex.oid", "KORVEX_CONFIG", "accesskey",
                          "KORVEX_ACCESSKEY"}) {
      envutil::Unset(v);
    }
    UseProgramLogHome();
    envutil::Set("KORVEX_CONFIG_HOME", home.Path().string());
  }
  void TearDown() override { config::ResetForTest(); }

  void Configure(const std::string& conf) {
    home.Write("korvex.conf", conf);
    config::ResetForTest();
    (void)config::GetConfig();
  }

  TempDir home;
};

TEST_F(SecurityMasterTest, FixedNameIsUsedAsConfiguredAndNotWritten) {
  const std::string conf = "korvex.oname = shop-1\nobject_name = {type}-{ip3}\n";
  Configure(conf);
  SecurityMaster m;
  m.DecideAgentOnameOid("10.20.30.40");
  EXPECT_EQ(m.ONAME(), "shop-1");
  EXPECT_EQ(m.OID(), -747227248);  // CRC-32 of "shop-1" as a signed number
  EXPECT_EQ(m.IP(), 0x0A141E28);
  EXPECT_EQ(envutil::Lookup("korvex.oid"), "-747227248");
  EXPECT_EQ(envutil::Lookup("korvex.oname"), "shop-1");
  EXPECT_EQ(home.Read("korvex.conf"), conf);
}

TEST_F(SecurityMasterTest, PatternNameIsPublishedAndItsIdWrittenBack) {
  struct Case {
    const char* process;
    const char* oname;
    int32_t oid;
  };
  const Case cases[] = {
      {"api", "Python-30-40-api", 334872909},
      {"", "Python-30-40-{process}", 1917305987},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.oname);
    // As the connection keeper does on a name reset.
    for (const char* v : {"korvex.name", "korvex.oname", "korvex.oid"}) envutil::Unset(v);
    Configure(std::string("# agent\nobject_name = {type}-{ip2}-{ip3}-{process}\n") +
              "app_name = Python\napp_process_name = " + tc.process + "\n");
    SecurityMaster m;
    m.DecideAgentOnameOid("10.20.30.40");
    EXPECT_EQ(m.ONAME(), tc.oname);
    EXPECT_EQ(m.OID(), tc.oid);  // CRC-32 of the name as a signed number
    EXPECT_EQ(envutil::Lookup("korvex.oname"), tc.oname);
    EXPECT_EQ(envutil::Lookup("korvex.oid"), std::to_string(m.OID()));
    EXPECT_EQ(envutil::Lookup("korvex.name"), "{type}-{ip2}-{ip3}-{process}");
    EXPECT_EQ(envutil::Lookup("korvex.ip"), "10.20.30.40");
    EXPECT_EQ(envutil::Lookup("korvex.port"), "");
    EXPECT_EQ(envutil::Lookup("korvex.type"), "Python");
    EXPECT_EQ(envutil::Lookup("korvex.process"), tc.process);
    EXPECT_TRUE(envutil::Lookup("korvex.hostname").has_value());
    EXPECT_TRUE(envutil::Lookup("korvex.docker").has_value());
    EXPECT_TRUE(envutil::Lookup("korvex.ips").has_value());
    const std::string file = home.Read("korvex.conf");
    EXPECT_NE(file.find("# agent\n"), std::string::npos) << file;
    EXPECT_NE(file.find("OID=" + std::to_string(m.OID()) + "\n"), std::string::npos) << file;
  }
}

TEST_F(SecurityMasterTest, DecidedNameSticksAfterTheNextReload) {
  Configure("object_name = {type}-{ip3}\napp_name = Python\n");
  SecurityMaster m;
  m.DecideAgentOnameOid("10.20.30.40");
  ASSERT_EQ(m.ONAME(), "Python-40");
  const std::string written = home.Read("korvex.conf");

  // The published korvex.oname is now the configured name: the fixed path, nothing written.
  Configure(written);
  m.DecideAgentOnameOid("10.20.30.99");
  EXPECT_EQ(m.ONAME(), "Python-40");
  EXPECT_EQ(home.Read("korvex.conf"), written);
}

TEST_F(SecurityMasterTest, LocalAddressThatIsNotDottedIPv4GivesIpZero) {
  Configure("korvex.oname = shop-1\n");
  for (const char* local : {"fe80::1", "", "10.20.30", "localhost"}) {
    SCOPED_TRACE(local);
    SecurityMaster m;
    m.DecideAgentOnameOid(local);
    EXPECT_EQ(m.IP(), 0);
  }
}

TEST_F(SecurityMasterTest, UpdateMakesProjectCodeAndMasterCipherFromTheAccessKey) {
  // Project code 12345, key bytes 01 02 03 04 05.
  Configure("accesskey = x800060sga082-x610500000000\n");
  SecurityMaster m;
  EXPECT_EQ(m.Cypher(), nullptr);
  EXPECT_FALSE(m.WaitForInitFor(0));
  m.update();
  EXPECT_EQ(m.PCODE(), 12345);
  ASSERT_NE(m.Cypher(), nullptr);
  EXPECT_EQ(m.Cypher()->Block(), 16);
  EXPECT_EQ(*m.SECURE_KEY(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(m.WaitForInitFor(0));
  EXPECT_EQ(envutil::Lookup("korvex.linux_uuid"), m.MeterIP());

  // The same key leaves the record alone; a new level remakes the cipher.
  const auto first = m.Cypher();
  m.update();
  EXPECT_EQ(m.Cypher(), first);
  Configure("accesskey = x800060sga082-x610500000000\ncypher_level = 256\n");
  m.update();
  EXPECT_EQ(m.Cypher()->Block(), 32);
  EXPECT_EQ(m.PCODE(), 12345);
}

TEST_F(SecurityMasterTest, UnreadableAccessKeyIsLoggedWithoutTheKey) {
  Configure("accesskey = xg00000000001\n");
  util::logutil::SetLogInterval(0);
  util::logutil::SetLogStdoutEnabled(true);
  testing::internal::CaptureStdout();
  SecurityMaster m;
  m.update();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.Cypher(), nullptr);
  EXPECT_NE(log.find("[KX10801]  Recover"), std::string::npos) << log;
  EXPECT_EQ(log.find("xg00000000001"), std::string::npos) << log;

  // It is tried again at the next update, and a readable key then takes.
  Configure("accesskey = x800060sga082-x610500000000\n");
  m.update();
  EXPECT_EQ(m.PCODE(), 12345);
}

TEST_F(SecurityMasterTest, WaitForInitForGivesUpAfterItsTime) {
  SecurityMaster m;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.WaitForInitFor(0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(m.WaitForInitFor(-1));
  EXPECT_FALSE(m.WaitForInitFor(std::numeric_limits<double>::quiet_NaN()));
}

// A thread waiting for the key wakes when the update publishes it, not at a later look.
TEST_F(SecurityMasterTest, KeyWaitEndsWithTheUpdate) {
  Configure("accesskey = x800060sga082-x610500000000\n");
  SecurityMaster m;
  std::atomic<bool> waiting{false};
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    waiting = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.WaitForInitFor(60));
    waited = std::chrono::steady_clock::now() - start;
  });
  while (!waiting) std::this_thread::yield();
  m.update();
  waiter.join();
  // A look every second would have taken a whole second.
  EXPECT_LT(waited, std::chrono::milliseconds(900));
  m.WaitForInit();  // returns at once now
}

}  // namespace
}  // namespace korvex::agent::secure

namespace korvex::agent::secure {
namespace {

// Threads that ask for the record while the first of them creates it get it updated: a record
// without its project code would make the connection keeper wait for its next round.
TEST_F(SecurityMasterTest, FirstRecordIsSeenOnlyOnceUpdated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each run is a fresh process, so the record is created there for the first time.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EXIT(
        {
          Configure("accesskey = x800060sga082-x610500000000\n");
          std::atomic<bool> go{false};
          std::atomic<int> without{0};
          std::vector<std::thread> threads;
          for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
              while (!go.load()) {
              }
              if (GetSecurityMaster().PCODE() != 12345) ++without;
            });
          }
          go = true;
          for (auto& t : threads) t.join();
          std::_Exit(without.load() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace korvex::agent::secure
