/*
 * Checks pattern filling, the storing of address parts and the hashed tokens through the public
 * functions. The tests share one process-wide map that is never cleared, so each stores the
 * parameters it relies on before reading them.
 */
#include "util/oidutil/oidutil.h"

#include <gtest/gtest.h>

#include "baselib/util/envutil/envutil.h"

namespace korvex::util::oidutil {
namespace {

namespace envutil = korvex::baselib::util::envutil;

TEST(OidutilTest, MakeOnameFillsKnownPlaceholders) {
  SetIp("10.20.30.40");
  SetParam("type", "Python");
  envutil::Set("KX_OIDUTIL_ZONE", "east");
  struct Case {
    const char* process;
    const char* pattern;
    const char* want;
  };
  // "{env.}" is looked up as a parameter of that name, which nobody sets, and "{type" has no
  // closing brace, so both stay as written. "{ip0}{ip0}.{ip1}" shows that a repeated placeholder
  // is filled each time.
  const Case cases[] = {
      {"api", "{type}-{ip2}-{ip3}-{process}", "Python-30-40-api"},
      {"", "{type}-{ip2}-{ip3}-{process}", "Python-30-40-{process}"},
      {"api", "fixed-name", "fixed-name"},
      {"api", "{type}-{cmd}-{cmd_full}-{port}", "Python-{cmd}-{cmd_full}-{port}"},
      {"api", "{env.KX_OIDUTIL_ZONE}/{env.}/{env.KX_OIDUTIL_UNSET}",
       "east/{env.}/{env.KX_OIDUTIL_UNSET}"},
      {"api", "{ip0}{ip0}.{ip1}", "1010.20"},
      {"a{b}", "{process}-{process}", "a{b}-a{b}"},
      {"api", "{type", "{type"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pattern);
    // Stored for every case, because an empty text has to overwrite the "api" of the case before
    // for "{process}" to stay.
    SetParam("process", tc.process);
    EXPECT_EQ(MakeOname(tc.pattern), tc.want);
  }
}

TEST(OidutilTest, SetIpKeepsPartsOfLongerEarlierTexts) {
  SetIp("1.2.3.4.5");
  // Overwrites ip0 and ip1 only, so ip2 to ip4 still hold 3, 4 and 5 from the first call.
  SetIp("9.8");
  EXPECT_EQ(GetParam("ip0"), "9");
  EXPECT_EQ(GetParam("ip1"), "8");
  EXPECT_EQ(GetParam("ip2"), "3");
  EXPECT_EQ(GetParam("ip4"), "5");
}

TEST(OidutilTest, DockerAndIpsTokens) {
  struct Case {
    void (*set)(std::string_view);
    const char* param;
    const char* text;
    const char* token;  // the name hash in base-32 text
  };
  // The two empty texts give different tokens because each setter hashes its own fallback word.
  const Case cases[] = {
      {SetDocker, "docker", "", "x1vp006f"},           // "none"
      {SetDocker, "docker", "  abc123\n", "zofqh54"},  // trimmed
      {SetIps, "ips", "", "x13mm0qm"},                 // "noneIP"
      {SetIps, "ips", "10.0.0.5,fe80::1", "z17jlkdn"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.param) + "=" + tc.text);
    tc.set(tc.text);
    EXPECT_EQ(GetParam(tc.param), tc.token);
  }
}

}  // namespace
}  // namespace korvex::util::oidutil
