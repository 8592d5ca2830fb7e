/*
 * Pins down how a setting is found and parsed: which source wins, which spellings count as numbers
 * or booleans, and how lists, file paths and the application type are worked out. Tests on the
 * fixture write a file, set variables and then query through the public getters, so they cover
 * loading and lookup together. The parser tests call the internal functions directly with literal
 * text and need neither.
 */
#include <gtest/gtest.h>

#include <vector>

#include "agent/config/internal.h"
#include "test/support/ConfigFixture.h"

namespace korvex::agent::config {

using korvex::test::support::ConfigFixture;
namespace {

using LookupTest = ConfigFixture;

TEST_F(LookupTest, Precedence) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
    // Set before the load and removed after the row.
    std::map<std::string, std::string> env;
    // Type 3 reads keys as written; 4 and 21 expect their prefix in the file.
    int type;
    const char* key;
    // An empty string stands for a key that was not found as well as for one that is empty.
    const char* want;
  } cases[] = {
      {"file beats environment",
       "net_udp_port=7000\n",
       {{"net_udp_port", "8000"}},
       3,
       "net_udp_port",
       "7000"},
      {"use_env_first in file",
       "net_udp_port=7000\nuse_env_first=true\n",
       {{"net_udp_port", "8000"}},
       3,
       "net_udp_port",
       "8000"},
      {"KORVEX_USE_ENV_FIRST alias",
       "net_udp_port=7000\n",
       {{"net_udp_port", "8000"}, {"KORVEX_USE_ENV_FIRST", "true"}},
       3,
       "net_udp_port",
       "8000"},
      {"environment when file lacks key",
       "a=b\n",
       {{"net_udp_port", " 8000 "}},
       3,
       "net_udp_port",
       "8000"},
      {"alias trimmed", nullptr, {{"KORVEX_NET_UDP_PORT", "  9000 "}}, 3, "net_udp_port", "9000"},
      {"exact name beats alias",
       nullptr,
       {{"net_udp_port", "1"}, {"KORVEX_NET_UDP_PORT", "2"}},
       3,
       "net_udp_port",
       "1"},
      {"alias only for the 13 keys",
       nullptr,
       {{"KORVEX_QUEUE_UDP_SIZE", "5"}},
       3,
       "queue_udp_size",
       ""},
      {"empty file value hides environment",
       "accesskey=\n",
       {{"KORVEX_ACCESSKEY", "k"}},
       3,
       "accesskey",
       ""},
      {"use_env_first keeps exact value untrimmed",
       "use_env_first=true\n",
       {{"net_udp_port", " 8000 "}},
       3,
       "net_udp_port",
       " 8000 "},
      {"file value trimmed", "license =  abc  \n", {}, 3, "license", "abc"},
      {"PHP ignores unprefixed key", "net_udp_port=7000\n", {}, 4, "net_udp_port", ""},
      {"PHP reads prefixed key",
       "korvex.net_udp_port=7000\nnet_udp_port=1\n",
       {},
       4,
       "net_udp_port",
       "7000"},
      {"PHP no double prefix", "korvex.server.host=h1\n", {}, 4, "korvex.server.host", "h1"},
      {"type 21 prefix", "zivorarev.net_udp_port=7100\n", {}, 21, "net_udp_port", "7100"},
      {"reference to file key", "a=x\nb=${a}-y\n", {}, 3, "b", "x-y"},
      {"reference falls back to environment",
       "b=${KX_TEST_REF}\n",
       {{"KX_TEST_REF", "env"}},
       3,
       "b",
       "env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before Load, so that a load that draws on the environment sees this row's values.
    for (const auto& [k, v] : c.env) SetEnv(k, v);
    Load(c.file, c.type);
    EXPECT_EQ(getValue(c.key), c.want);
    // Variables belong to the whole process, and many rows share net_udp_port, so a leftover would
    // change the result of later rows.
    for (const auto& [k, v] : c.env) Unset(k);
    // Rows with a null file rely on no file being left from an earlier row. Removing a file that
    // does not exist is no error.
    std::filesystem::remove(home_.Path() / "korvex.conf");
  }
}

// The record's fields follow the same precedence as getValue: the file's 7000 wins until
// use_env_first lets the environment's 8000 through.
TEST_F(LookupTest, UseEnvFirstGovernsFields) {
  SetEnv("net_udp_port", "8000");
  EXPECT_EQ(Load("net_udp_port=7000\n")->NetUdpPort, 7000);
  EXPECT_EQ(Load("net_udp_port=7000\nuse_env_first=true\n")->NetUdpPort, 8000);
  SetEnv("net_udp_port", " 8000 ");  // untrimmed under use_env_first: not a number
  // The result is the default 6600, not the file's 7000: once the environment's text is chosen,
  // failing to parse it does not lead back to the file.
  EXPECT_EQ(Load("net_udp_port=7000\nuse_env_first=true\n")->NetUdpPort, 6600);
}

// Twelve spellings are accepted, six for each value. Mixed case such as "tRUE" and a leading space
// give no value, so the text must be trimmed beforehand.
TEST(ParseTest, Booleans) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {{"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
               {"true", true}, {"True", true},   {"0", false},     {"f", false},
               {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
               {"yes", {}},    {"tRUE", {}},     {"", {}},         {" true", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::ParseBool(c.text), c.want);
  }
}

// Both widths parse the same text, so the rows around the 32-bit limits show one failing while the
// other succeeds: "2147483648" is empty for int32_t and a number for int64_t.
TEST(ParseTest, Integers) {
  struct Case {
    const char* text;
    std::optional<int32_t> want32;
    std::optional<int64_t> want64;
  } cases[] = {
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", {}, 2147483648LL},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"-2147483649", {}, -2147483649LL},
      {"+12", 12, 12},
      {"-0", 0, 0},
      {"9223372036854775807", {}, INT64_MAX},
      {"9223372036854775808", {}, {}},
      {"", {}, {}},
      {"+", {}, {}},
      {"+-1", {}, {}},
      {"1 ", {}, {}},
      {"0x10", {}, {}},
      {"1_000", {}, {}},
      {"12a", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::ParseInt32(c.text), c.want32);
    EXPECT_EQ(internal::ParseInt64(c.text), c.want64);
  }
}

// Comparing exactly works because the expected values are float literals with an exact binary
// form, such as 0.75.
TEST(ParseTest, Floats) {
  struct Case {
    const char* text;
    std::optional<float> want;
  } cases[] = {{"0.75", 0.75f}, {"+1.5", 1.5f}, {"-2", -2.0f}, {"1e3", 1000.0f},
               {"1e39", {}},    {"", {}},       {"abc", {}},   {"1.5x", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::ParseFloat32(c.text), c.want);
  }
}

// Text that is present but malformed acts like a missing key: both end in the caller's default.
TEST_F(LookupTest, TypedGettersFallBackToDefault) {
  Load(
      "b1=TRUE\nb2= true \nb3=maybe\ni1=2147483648\ni2=+42\ni3=-7\nl1=-9000000000\n"
      "f1=2.5\nf2=x\n");
  EXPECT_TRUE(getBoolean("b1", false));
  EXPECT_TRUE(getBoolean("b2", false));  // the lookup trims
  // Asked twice with opposite defaults, to show that "maybe" returns the default and not a fixed
  // value.
  EXPECT_TRUE(getBoolean("b3", true));
  EXPECT_FALSE(getBoolean("b3", false));
  // One above the int32_t maximum, so the default 5 comes back; getLong reads the same key in full
  // below.
  EXPECT_EQ(getInt("i1", 5), 5);
  EXPECT_EQ(getInt("i2", 5), 42);
  EXPECT_EQ(getInt("i3", 5), -7);
  EXPECT_EQ(getInt("missing", 5), 5);
  EXPECT_EQ(getLong("l1", 1), -9000000000LL);
  EXPECT_EQ(getLong("i1", 1), 2147483648LL);
  EXPECT_EQ(getFloat("f1", 1.0f), 2.5f);
  EXPECT_EQ(getFloat("f2", 1.0f), 1.0f);
}

TEST_F(LookupTest, ListsAndSets) {
  Load("a=x, ,y\nb=x,,y\nh=abc,  , abc \nn=1, 2,x, -3\nt=a, b,,a\nu=/a,/b\n");
  // The lone space between the commas becomes an empty item, whereas the adjacent commas in b
  // produce none.
  EXPECT_EQ(getStringArray("a", ","), (StringList{"x", "", "y"}));
  EXPECT_EQ(getStringArray("b", ","), (StringList{"x", "y"}));
  EXPECT_EQ(getStringArray("missing", ","), StringList{});
  // The default text is split and trimmed like a value from the file.
  EXPECT_EQ(getStringArrayDef("missing", ",", "p, q"), (StringList{"p", "q"}));
  // Each character of the separator text splits by itself; the three are not matched as one
  // string.
  EXPECT_EQ(getStringArray("b", "/:,"), (StringList{"x", "y"}));

  IntSet h = GetStringHashCodeSet("h", "", ",");
  EXPECT_TRUE(h.contains(96354));
  EXPECT_TRUE(h.contains(0));  // a blank piece adds 0
  // The two "abc" pieces are equal after trimming and merge, which leaves 96354 and 0.
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(GetStringHashCodeSet("missing", "abc", ","), IntSet{96354});

  EXPECT_EQ(GetIntSet("n", "", ","), (IntSet{1, 2, -3}));
  // The repeated "a" merges and the empty piece is dropped.
  EXPECT_EQ(toStringSet("t", ""), (StringSet{"a", "b"}));
  // CRC-32 of "/a" and "/b".
  IntSet u = toHashSet("u", "");
  EXPECT_EQ(u.size(), 2u);
  EXPECT_TRUE(u.contains(internal::NameHash("/a")));
  EXPECT_EQ(internal::NameHash("abc"), static_cast<int32_t>(0x352441C2u));
}

// Covers the spellings of the option and the order of fallbacks. In "-t21" the number is not read,
// so the environment's 8 is used, and with "x" there the result is 3. The last row shows that the
// scan includes the first argument and does not skip a program name.
TEST(AppTypeTest, FromArgumentsThenEnvironment) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    int want;
  } cases[] = {
      {{"agent", "-t", "4"}, "", 4},    {{"agent", "-t=21"}, "", 21},  {{"agent", "-T=21"}, "", 21},
      {{"agent", "-t21"}, "8", 8},      {{"agent", "-t21"}, "x", 3},   {{"agent", "-t"}, "", 3},
      {{"agent", "-t", "x"}, "10", 10}, {{"agent", "-d", "1"}, "", 3}, {{"-t=7"}, "", 7},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the printed arguments identify a failure.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(internal::AppTypeFromArgs(c.args, c.env), c.want);
  }
}

TEST_F(LookupTest, HomeAndFilePath) {
  Unset("KORVEX_HOME");
  // With no home set, the path is the bare file name, relative to the working directory.
  EXPECT_EQ(GetConfFile(), "korvex.conf");
  SetEnv("KORVEX_HOME", "/h");
  SetEnv("KORVEX_DOTNET_HOME", "/d");
  SetEnv("KORVEX_APP_TYPE", "3");
  EXPECT_EQ(GetKorvexHome(), "/h");
  // Types 7 and 22 prefer KORVEX_DOTNET_HOME although KORVEX_HOME is set as well; type 3 above
  // does not.
  SetEnv("KORVEX_APP_TYPE", "7");
  EXPECT_EQ(GetKorvexHome(), "/d");
  SetEnv("KORVEX_APP_TYPE", "22");
  EXPECT_EQ(GetKorvexHome(), "/d");
  // From here the configuration directory replaces the home in the path. The file name is joined
  // with a single slash whether or not it begins with one.
  SetEnv("KORVEX_CONFIG_HOME", "/c");
  SetEnv("KORVEX_CONFIG", "/x.conf");
  EXPECT_EQ(GetConfFile(), "/c/x.conf");
  SetEnv("KORVEX_CONFIG", "y.conf");
  EXPECT_EQ(GetConfFile(), "/c/y.conf");
}

// For type 4 the prefix is looked up as "korvex.logsink.", so the bare logsink.c is left out. The
// returned keys keep their full name from the file, and references are expanded even to a key
// defined further down.
TEST_F(LookupTest, FilterPrefix) {
  Load("korvex.logsink.a=1\nkorvex.logsink.b=${korvex.x}\nkorvex.x=2\nlogsink.c=3\n", 4);
  EXPECT_EQ(FilterPrefix("logsink."), (std::map<std::string, std::string>{
                                          {"korvex.logsink.a", "1"}, {"korvex.logsink.b", "2"}}));
  Load("logsink.a=1\nother=2\n", 3);
  EXPECT_EQ(FilterPrefix("logsink."), (std::map<std::string, std::string>{{"logsink.a", "1"}}));
}

// Both the searched word and the list entries are trimmed and compared without regard to case, and
// an empty list matches nothing.
TEST(InArrayTest, TrimsAndIgnoresCase) {
  std::vector<std::string> list{"GET", " POST "};
  EXPECT_TRUE(InArray(" post ", list));
  EXPECT_TRUE(InArray("get", list));
  EXPECT_FALSE(InArray("put", list));
  EXPECT_FALSE(InArray("get", std::vector<std::string>{}));
}

}  // namespace
}  // namespace korvex::agent::config
