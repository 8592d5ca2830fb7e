/*
 * Checks ParseFlags and Usage with the program name korvex. One table compares the four parsed
 * values after a successful parse, the other the outcome and the first message line when parsing
 * ends early. A last test pins the whole usage text. Each row runs under a trace of its arguments,
 * so a failure names its row.
 */
#include "main/Flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvex::main {
namespace {

using Outcome = ParseResult::Outcome;

TEST(ParseFlagsTest, ValuesDefaultsAndStops) {
  struct Case {
    std::vector<std::string> args;
    bool v;
    int64_t t, d;
    std::string c;
  };
  // Unset flags expect the initializers of Flags, which is why T is 3 in rows without -t. In
  // "0x0a" the prefix selects base 16, giving 10.
  const Case cases[] = {
      {{}, false, 3, 0, ""},
      {{"-v"}, true, 3, 0, ""},
      {{"-v=false", "-t", "4"}, false, 4, 0, ""},
      {{"--t=8", "-d", "1", "-c", "abc"}, false, 8, 1, "abc"},
      {{"-c=", "-d=-1"}, false, 3, -1, ""},
      {{"-t", "0x0a"}, false, 10, 0, ""},
      // The first non-flag ends parsing; the rest is ignored.
      {{"-t", "4", "version", "-d", "1"}, false, 4, 0, ""},
      {{"-", "-d", "1"}, false, 3, 0, ""},
      {{"--", "-d", "1"}, false, 3, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = ParseFlags("korvex", c.args);
    ASSERT_EQ(r.outcome, Outcome::kOk) << r.message;
    EXPECT_EQ(r.flags.V, c.v);
    EXPECT_EQ(r.flags.T, c.t);
    EXPECT_EQ(r.flags.D, c.d);
    EXPECT_EQ(r.flags.C, c.c);
  }
}

TEST(ParseFlagsTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    const char* first_line;
  };
  // The twenty-digit number exceeds the 64-bit maximum of about 9.2e18 but is read to its end, so
  // it fails on range, not syntax. In the last row help returns before the undefined -x is
  // reached.
  const Case cases[] = {
      {{"-x"}, Outcome::kError, "flag provided but not defined: -x"},
      {{"-t", "abc"}, Outcome::kError, "invalid value \"abc\" for flag -t: parse error"},
      {{"-d=1.5"}, Outcome::kError, "invalid value \"1.5\" for flag -d: parse error"},
      {{"-t", "99999999999999999999"},
       Outcome::kError,
       "invalid value \"99999999999999999999\" for flag -t: value out of range"},
      {{"-v=yes"}, Outcome::kError, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-c"}, Outcome::kError, "flag needs an argument: -c"},
      {{"---d"}, Outcome::kError, "bad flag syntax: ---d"},
      {{"-h"}, Outcome::kHelp, "Usage of korvex:"},
      {{"-help", "-x"}, Outcome::kHelp, "Usage of korvex:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = ParseFlags("korvex", c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    // The index of the first newline equals the length of the first line, so it serves as the
    // substring's count.
    EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.first_line);
    EXPECT_NE(r.message.find(Usage("korvex")), std::string::npos) << "usage follows";
  }
}

TEST(ParseFlagsTest, UsageCarriesTheHelpTextsAsTheyStand) {
  // The help of -t ends in a blank and the default adds its own, hence two blanks before the
  // parenthesis.
  EXPECT_EQ(Usage("korvex"),
            "Usage of korvex:\n"
            "  -c string\n"
            "    \tcontainer id for creating container.conf file\n"
            "  -d int\n"
            "    \tan int, normal 0, daemon 1\n"
            "  -t int\n"
            "    \tan int ,Python 3 , PHP 4  (default 3)\n"
            "  -v\tVersion\n");
}

}  // namespace
}  // namespace korvex::main
