/*
 * Tests the rewriting of the configuration file at two levels. RewriteConfigText is checked as a
 * plain text transformation, then SetValues runs against a real file in the fixture's home
 * directory. SetValues reads the file, lets RewriteConfigText build the new text and replaces the
 * file; getValue follows once ReloadStep has loaded it again. A refused rewrite must leave the
 * contents on disk as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/config/internal.h"
#include "test/support/ConfigFixture.h"

namespace korvex::agent::config {

using korvex::test::support::ConfigFixture;
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

TEST(RewriteConfigTextTest, Cases) {
  struct Case {
    const char* name;
    const char* before;
    Values values;
    // Type 4 puts korvex. before a key: a becomes korvex.a, while korvex.b is not prefixed twice
    // and extension stays bare. With type 3 the keys stay as given.
    int type;
    const char* after;
  } cases[] = {
      {"replaces value, keeps comment, appends new key",
       "# remark = x\nnet_udp_port = 6600   \nother=1\n",
       {{"net_udp_port", "7000"}, {"newkey", "v"}},
       3,
       "# remark = x\nnet_udp_port=7000\nother=1\nnewkey=v\n"},
      {"keeps untouched lines as written, references unexpanded",
       "home=/opt\npath=${home}/x\nempty=\nport 1\n",
       {{"port", "2"}},
       3,
       "home=/opt\npath=${home}/x\nempty=\nport=2\n"},
      {"colon and blank separators are keys, not appended twice",
       "a:1\nb 2\n",
       {{"a", "3"}, {"b", "4"}},
       3,
       "a=3\nb=4\n"},
      {"continuation belongs to its key", "a=1 \\\n  2\nb=3\n", {{"a", "9"}}, 3, "a=9\nb=3\n"},
      {"continuation kept when untouched",
       "a=1 \\\n  2\nb=3\n",
       {{"b", "4"}},
       3,
       "a=1 \\\n  2\nb=4\n"},
      {"backslash doubled once",
       "a=1\n",
       {{"a", "c:\\x"}, {"b", "c:\\\\y"}},
       3,
       "a=c:\\\\x\nb=c:\\\\y\n"},
      {"line ends escaped", "a=1\n", {{"a", "x\ny=evil"}}, 3, "a=x\\ny=evil\n"},
      {"new key escaped", "", {{"k=v\nz", "1"}}, 3, "k\\=v\\nz=1\n"},
      {"blank value changes nothing", "a=1\n", {{"a", " "}, {"b", ""}}, 3, "a=1\n"},
      {"PHP prefix",
       "korvex.a=1\n",
       {{"a", "2"}, {"korvex.b", "3"}, {"extension", "e"}},
       4,
       "korvex.a=2\nkorvex.b=3\nextension=e\n"},
      {"missing final line end", "a=1", {{"b", "2"}}, 3, "a=1\nb=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled backslashes in a value are made single before escaping, so c:\x and c:\\y both come
    // out with two. A value that trims to empty is skipped, and its old line stays.
    EXPECT_EQ(internal::RewriteConfigText(c.before, c.values, static_cast<int16_t>(c.type)),
              c.after);
  }
}

using SetValuesTest = ConfigFixture;

TEST_F(SetValuesTest, ReplacesFileKeepingMode) {
  auto path = WriteConf("a=1\n# keep\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  Load("a=1\n# keep\n");
  // SetValues takes the mode from the existing file, so 0640 must be in force after Load and
  // before the call.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  Values v{{"a", "2"}, {"OID", "123"}};
  SetValues(v);
  EXPECT_EQ(home_.Read("korvex.conf"), "a=2\n# keep\nOID=123\n");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The mask strips the file type bits. The temporary file is created as 0600, so the old mode has
  // to be carried over to it.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // No temporary file is left behind.
  for (auto& e : std::filesystem::directory_iterator(home_.Path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  // The reload sees the new contents and the record follows.
  internal::ReloadStep(true);
  // getValue reads the loaded properties, not the file; the forced step skips the three-second
  // check interval, which could otherwise delay the change.
  EXPECT_EQ(getValue("a"), "2");
}

TEST_F(SetValuesTest, BadFileIsLeftAlone) {
  Load(nullptr);
  Values v{{"a", "2"}};
  std::string err;
  EXPECT_FALSE(SetValues(v, &err));  // no file: nothing is created
  EXPECT_NE(err, "");
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "korvex.conf"));
  WriteConf("a=\\u00zz\n");
  // Parse throws on the bad escape before anything is written. The error argument may be left out.
  EXPECT_FALSE(SetValues(v));
  EXPECT_EQ(home_.Read("korvex.conf"), "a=\\u00zz\n");
}

// A value that would not expand is refused and nothing is written; a file that already holds
// such a value still takes other values.
TEST_F(SetValuesTest, ValueThatWouldNotExpandIsRefused) {
  Values chain;
  for (int i = 1; i < 48; ++i) {
    chain.emplace_back("zz" + std::to_string(i),
                       "${zz" + std::to_string(i - 1) + "}${zz" + std::to_string(i - 1) + "}");
  }
  chain.emplace_back("zz0", "ab");
  struct Case {
    const char* name;
    std::string before;
    Values values;
    // Only problems added by the rewrite refuse it: zz=${zz} is already in the old file, so a=2
    // goes through, while b=${a} closes a new cycle with the file's a=${b}.
    bool written;
  } cases[] = {
      {"unterminated", "a=1\n", {{"zz", "${"}}, false},
      {"self reference", "a=1\n", {{"zz", "${zz}"}}, false},
      {"cycle through the file", "a=${b}\nb=1\n", {{"b", "${a}"}}, false},
      {"doubling chain", "a=1\n", chain, false},
      {"a good value beside an old bad one", "a=1\nzz=${zz}\n", {{"a", "2"}}, true},
      {"a good reference", "a=1\n", {{"b", "<${a}>"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.before.c_str());
    std::string err;
    EXPECT_EQ(SetValues(c.values, &err), c.written) << err;
    if (c.written) {
      EXPECT_NE(home_.Read("korvex.conf"), c.before);
    } else {
      EXPECT_EQ(home_.Read("korvex.conf"), c.before);
      EXPECT_NE(err.find("would not expand"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace korvex::agent::config
