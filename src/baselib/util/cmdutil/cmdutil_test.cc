/*
 * Runs real programs such as sh, sleep and yes through the cmdutil functions and checks their
 * output, error text and cleanup. Most tests walk a table of cases and end with ExpectNoChildren,
 * which looks at the whole test process, so a child left by an earlier case shows up as well.
 * Environment, working directory and signal settings belong to the process too, so the tests that
 * change them put them back or unset them. The PHP tests replace the executable with a script that
 * prints prepared files, and the cgroup test reads files it wrote itself.
 */
#include "baselib/util/cmdutil/cmdutil.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "baselib/util/envutil/envutil.h"
#include "test/support/Processes.h"
#include "test/support/TempDir.h"
#include "test/support/Wait.h"

namespace korvex::baselib::util::cmdutil {

namespace envutil = korvex::baselib::util::envutil;
namespace {

using korvex::test::support::Eventually;
using korvex::test::support::PidFromFile;
using korvex::test::support::ProcessEnded;
using korvex::test::support::TempDir;
using testing::HasSubstr;
using testing::StartsWith;
using Dict = std::map<std::string, std::string>;

std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Gives a pipeline's result the same shape as the shell command's, so that one table can hold both
// kinds of run.
std::pair<std::optional<std::string>, std::string> Outcome(const PipelineResult& r) {
  return {r.Err, Text(r.Output)};
}

// Every child has been reaped: no zombie is left behind.
void ExpectNoChildren() {
  // waitpid returns 0 for a child still running and a pid for a zombie, so only -1 with ECHILD
  // proves that neither is left. errno is cleared so that an old value cannot pass for this one.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Covers both ways to fail, a non-zero exit and a signal; in the kill case $$ is the shell itself.
// "exit 0" must give an empty text, which is distinct from the nullopt of a failure.
TEST(ExecuteShellCommandTest, Results) {
  struct Case {
    std::string script;
    std::optional<std::string> output;
    std::string err;
  } cases[] = {
      {"echo hi; exit 3", std::nullopt, "command failed: exit status 3\nOutput: hi\n"},
      {"echo a; echo b >&2; echo c", "a\nb\nc\n", ""},
      {"printf x", "x", ""},
      {"echo gone >&2; kill -9 $$", std::nullopt, "command failed: signal: Killed\nOutput: gone\n"},
      {"exit 0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Fresh for each case, so the successful ones also show that `err` is left untouched.
    std::string err;
    EXPECT_EQ(ExecuteShellCommand(c.script, &err), c.output);
    EXPECT_EQ(err, c.err);
  }
  ExpectNoChildren();
}

TEST(ExecuteShellCommandTest, ChildGetsTheAgentEnvironmentAndNoStrayDescriptors) {
  envutil::Set("KX_CMDUTIL_TEST", "from-envutil");
  int fd = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, so 50 would reach the child unless the start closes
  // it. The fixed number lets the script look for it under /proc.
  ASSERT_EQ(dup2(fd, 50), 50);
  // A leaked descriptor would add "leaked" to the output and fail the comparison. The closing "||
  // true" keeps the script's exit status at 0, whatever the terminal test says; otherwise the
  // result would be nullopt.
  auto out = ExecuteShellCommand(
      "printf %s \"$KX_CMDUTIL_TEST\"; [ -e /proc/$$/fd/50 ] && echo leaked; [ -t 0 ] || true");
  close(50);
  close(fd);
  envutil::Unset("KX_CMDUTIL_TEST");
  EXPECT_EQ(out, "from-envutil");
}

TEST(PipelineTest, RunsConnectedCommands) {
  EXPECT_EQ(Pipeline({}).Err, std::nullopt);
  EXPECT_TRUE(Pipeline({}).Output.empty());

  PipelineResult one = Pipeline({{"printf", {"one"}}});
  EXPECT_EQ(one.Err, std::nullopt);
  EXPECT_EQ(Text(one.Output), "one");

  // head passes on "12:pids:/docker/abc/x", whose fields between slashes are "12:pids:", "docker",
  // "abc" and "x", so cut prints the third, "abc".
  PipelineResult three = Pipeline({{"printf", {"12:pids:/docker/abc/x\nsecond\n"}},
                                   {"head", {"-n", "1"}},
                                   {"cut", {"-d", "/", "-f3"}}});
  EXPECT_EQ(three.Err, std::nullopt);
  EXPECT_EQ(Text(three.Output), "abc\n");

  // Both commands write to the same error pipe, so each line is looked for on its own. cat copies
  // "data" through, which shows that error output does not enter the link between the commands.
  PipelineResult errs =
      Pipeline({{"sh", {"-c", "echo first >&2; echo data"}}, {"sh", {"-c", "cat; echo last >&2"}}});
  EXPECT_EQ(errs.Err, std::nullopt);
  EXPECT_EQ(Text(errs.Output), "data\n");
  EXPECT_THAT(Text(errs.ErrorOutput), HasSubstr("first\n"));
  EXPECT_THAT(Text(errs.ErrorOutput), HasSubstr("last\n"));
  ExpectNoChildren();
}

TEST(PipelineTest, FailuresReapEveryChild) {
  // cat succeeds, yet the failure of the earlier command is reported. Unlike ExecuteShellCommand,
  // a pipeline keeps the collected output beside the error.
  PipelineResult failed = Pipeline({{"sh", {"-c", "echo out; echo why >&2; exit 2"}}, {"cat", {}}});
  EXPECT_EQ(failed.Err, "exit status 2");
  EXPECT_EQ(Text(failed.Output), "out\n");
  EXPECT_EQ(Text(failed.ErrorOutput), "why\n");

  // The name has no "/", so the start fails in the PATH search, after printf has already been
  // started.
  PipelineResult missing = Pipeline({{"printf", {"x"}}, {"kx-no-such-program", {}}});
  ASSERT_TRUE(missing.Err.has_value());
  EXPECT_THAT(*missing.Err, HasSubstr("executable file not found"));

  // A started command that would run for long is killed once a later start fails.
  PipelineResult killed = Pipeline({{"sleep", {"30"}}, {"/nonexistent/prog", {}}});
  // A program with "/" skips the PATH search, so this failure comes from the start itself and
  // reads differently.
  EXPECT_THAT(killed.Err.value_or(""), StartsWith("fork/exec /nonexistent/prog"));
  ExpectNoChildren();
}

// A child that hangs, floods or leaves a grandchild holding its output ends its caller's wait in
// bounded time and memory, with its process group killed and itself reaped.
TEST(PipelineTest, RunawayChildrenAreBoundedAndKilled) {
  using std::chrono::milliseconds;
  TempDir dir;
  const std::string pidfile = (dir.Path() / "pid").string();
  struct Case {
    const char* name;
    std::function<std::pair<std::optional<std::string>, std::string>()> run;  // error, output
    const char* error;
    std::string output;
  };
  // 64 << 10 is 65536, the number in the "floods" error. The 300 ms deadline is far below the 5
  // seconds allowed to each case.
  const process::Limits quick{.Deadline = milliseconds(300), .OutputCap = 64 << 10};
  // The second case closes its pipes at once, so the drain ends early and the deadline has to be
  // kept by Reap. The grandchild case runs with the default limits: its return within 5 seconds,
  // not at the 30-second deadline, shows that the group was killed once the shell had exited.
  const Case cases[] = {
      {"hangs",
       [&] {
         return Outcome(Pipeline({{"sleep", {"100"}}}, quick));
       },
       "timed out", ""},
      {"closes its output and runs on",
       [&] {
         return Outcome(Pipeline({{"sh", {"-c", "exec >&- 2>&-; sleep 100"}}}, quick));
       },
       "timed out", ""},
      {"floods",
       [&] {
         return Outcome(Pipeline({{"yes", {}}}, quick));
       },
       "output over 65536 bytes", std::string(64 << 10, 0)},
      {"a grandchild holds the output",
       [&] {
         return Outcome(
             Pipeline({{"sh", {"-c", "sleep 100 & echo $! > " + pidfile + "; echo hi"}}}, {}));
       },
       nullptr, "hi\n"},
      {"a shell command hangs",
       [&]() -> std::pair<std::optional<std::string>, std::string> {
         std::string err;
         auto out = ExecuteShellCommand("echo started; sleep 100", &err, quick);
         return {out ? std::nullopt : std::optional<std::string>(err), out.value_or("")};
       },
       "command failed: timed out\nOutput: started\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a pid left by an earlier case would be checked again below.
    std::filesystem::remove(pidfile);
    const auto start = std::chrono::steady_clock::now();
    const auto [error, output] = c.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(error, c.error == nullptr ? std::nullopt : std::optional<std::string>(c.error));
    EXPECT_EQ(output.size(), c.output.size());
    // The zero bytes expected for "floods" stand only for a length, as yes prints "y" lines. Texts
    // without a zero byte are compared in full.
    if (c.output.find('\0') == std::string::npos) {
      EXPECT_EQ(output, c.output);
    }
    ExpectNoChildren();
    // The grandchild is not a child of this process, so ExpectNoChildren cannot see it. Its end
    // may show only a moment after the kill, hence the repeated check.
    if (const pid_t grandchild = PidFromFile(pidfile); grandchild > 0) {
      EXPECT_TRUE(Eventually([&] { return ProcessEnded(grandchild); }));
    }
  }
}

TEST(PipelineTest, NamesAreSearchedAlongThePath) {
  TempDir dir;
  const std::string d = dir.Path().string();
  for (const char* sub : {"a", "b", "cwd"}) {
    // Each script prints the name of its own directory, so the output tells which entry was found.
    // The interpreter path is absolute and echo is built into the shell, so the scripts run under
    // the narrow PATH values below.
    auto p = dir.Write(std::string(sub) + "/kx-which", std::string("#!/bin/sh\necho ") + sub);
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  }
  // Not executable: the search goes on past it.
  dir.Write("plain/kx-which", "#!/bin/sh\necho plain\n");
  const auto saved_path = envutil::Lookup("PATH");
  const auto saved_cwd = std::filesystem::current_path();
  // An empty PATH entry can find a script only if the working directory holds one.
  std::filesystem::current_path(dir.Path() / "cwd");

  // Entries are tried from left to right, so "/a" wins over "/b". An empty entry can stand between
  // two colons or after a trailing one; in the first form it is tried before "/a".
  struct Case {
    std::string path, output;
  } cases[] = {
      {"/nonexistent:" + d + "/b", "b\n"},
      {d + "/a:" + d + "/b", "a\n"},
      {d + "/plain:" + d + "/b", "b\n"},
      {"/nonexistent::" + d + "/a", "cwd\n"},  // an empty entry is the working directory
      {"/nonexistent:", "cwd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    envutil::Set("PATH", c.path);
    PipelineResult r = Pipeline({{"kx-which", {}}});
    EXPECT_EQ(r.Err, std::nullopt);
    EXPECT_EQ(Text(r.Output), c.output);
  }
  // With the non-executable file as the sole match, the search ends as if nothing had been found.
  envutil::Set("PATH", "/nonexistent:" + d + "/plain");
  EXPECT_EQ(Pipeline({{"kx-which", {}}}).Err,
            "exec: \"kx-which\": executable file not found in $PATH");

  // Later tests find sh, sleep and the like through PATH, so it must be restored. A PATH that was
  // unset is unset again rather than left empty.
  std::filesystem::current_path(saved_cwd);
  if (saved_path)
    envutil::Set("PATH", *saved_path);
  else
    envutil::Unset("PATH");
  ExpectNoChildren();
}

TEST(PipelineTest, ChildrenGetDefaultSignalHandling) {
  // The agent ignores SIGPIPE; its children must not, or "yes" would never notice "head" left.
  struct sigaction ignore {
  }, old{};
  // An ignored signal stays ignored across exec, unlike one with a handler, so the children would
  // inherit this setting if the start did not reset it.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  // head exits after one line, and the next write of yes raises SIGPIPE. That works only if the
  // parent holds no read end of the link, or yes would block on a full pipe. head ends well, so
  // the reported error is that of yes.
  PipelineResult r = Pipeline({{"yes", {}}, {"head", {"-n", "1"}}});
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(Text(r.Output), "y\n");
  EXPECT_EQ(r.Err, "signal: Broken pipe");
  ExpectNoChildren();
}

class PhpTest : public testing::Test {
 protected:
  // A stand-in PHP executable that prints the files for "-i" and "-m".
  void WritePhp(const std::string& info, const std::string& modules, int status = 0) {
    // The script prints the texts with cat from files, so they need no shell quoting. It exits
    // with `status` after printing, so a failing run still delivers its whole report.
    dir_.Write("info.txt", info);
    dir_.Write("modules.txt", modules);
    std::string d = dir_.Path().string();
    auto php =
        dir_.Write("php", "#!/bin/sh\ncase \"$1\" in\n-i) cat '" + d + "/info.txt';;\n-m) cat '" +
                              d + "/modules.txt';;\nesac\nexit " + std::to_string(status) + "\n");
    ASSERT_EQ(chmod(php.c_str(), 0755), 0);
    envutil::Set("KORVEX_PHP_BIN", php.string());
  }
  void TearDown() override { envutil::Unset("KORVEX_PHP_BIN"); }

  TempDir dir_;
};

// "PHP Version" stands both before "Configuration" and in the Core section after it; GetPHPInfo
// must read only the first part. "Additional Modules" ends the part that GetPHPModuleInfo
// searches.
const std::string kInfo =
    "phpinfo()\nPHP Version => 8.1.2\n\nSystem => Linux\nmemory_limit => 128M => 128M\n"
    "\n\nConfiguration\n\nCore\n\nPHP Version => 8.1.2\n\ncurl\n\ncURL support => enabled\n"
    "cURL Information => 7.81.0\n\njson\n\njson support => enabled\n\nAdditional Modules\n\n"
    "Module Name\n";

TEST_F(PhpTest, NoExecutableGivesEmptyDictionaries) {
  // Blank values return before a process is started, while the nonexistent path below fails at the
  // start. Both must give an empty dictionary, not nullopt.
  for (const char* value : {"", "   "}) {
    SCOPED_TRACE(value);
    envutil::Set("KORVEX_PHP_BIN", value);
    EXPECT_EQ(GetPHPInfo(), Dict{});
    EXPECT_EQ(GetPHPModuleInfo(), Dict{});
  }
  envutil::Unset("KORVEX_PHP_BIN");
  EXPECT_EQ(GetPHPInfo(), Dict{});
  envutil::Set("KORVEX_PHP_BIN", "/nonexistent/php");
  EXPECT_EQ(GetPHPInfo(), Dict{});
}

TEST_F(PhpTest, InformationReport) {
  // "memory_limit" is split at its first "=>", so the value keeps the second one.
  const Dict want = {{"System", "Linux"}, {"memory_limit", "128M => 128M"}};
  WritePhp(kInfo, "");
  EXPECT_EQ(GetPHPInfo(), want);

  std::string crlf;
  // Turns each "\n" into "\r\n"; the section marks would not match this text if the '\r' stayed
  // in.
  for (char c : kInfo) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  WritePhp(crlf, "");
  EXPECT_EQ(GetPHPInfo(), want);

  // A failing run counts as no report.
  WritePhp(kInfo, "", 1);
  EXPECT_EQ(GetPHPInfo(), Dict{});
}

TEST_F(PhpTest, ModuleList) {
  // zlib is listed but has no section, so its value is empty. It is also the end mark for json,
  // and as the report lacks it, json's part runs to the end of the configuration. Core has a
  // section but is not listed, so it does not appear.
  WritePhp(kInfo, "[PHP Modules]\ncurl\njson\nzlib\n\n[Zend Modules]\n\n");
  EXPECT_EQ(GetPHPModuleInfo(),
            (Dict{{"curl", "cURL support => enabled, cURL Information => 7.81.0"},
                  {"json", "json support => enabled"},
                  {"zlib", ""}}));

  // The report is empty here, so the names come from the lists alone, one from each section.
  WritePhp("", "[PHP Modules]\r\ncurl\r\n\r\n[Zend Modules]\r\nXdebug\r\n");
  EXPECT_EQ(GetPHPModuleInfo(), (Dict{{"curl", ""}, {"Xdebug", ""}}));
}

TEST(DockerIdTest, ThirdFieldOfTheFirstLine) {
  TempDir dir;
  // The second case ends the field at a further "/". "0::/" has just two fields, so the third is
  // empty, while a line without a slash comes back whole.
  struct Case {
    std::string content, want;
  } cases[] = {
      {"12:pids:/docker/0123abcd\n11:cpu:/docker/other\n", "0123abcd"},
      {"0::/system.slice/docker-1.scope/extra\n", "docker-1.scope"},
      {"0::/\n", ""},
      {"no-slash-line\n", "no-slash-line"},
      {"12:pids:/docker/noeol", "noeol"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(GetDockerFullId(dir.Write("cgroup", c.content).string()), c.want);
  }
  EXPECT_EQ(GetDockerFullId((dir.Path() / "missing").string()), "");
  ExpectNoChildren();
}

}  // namespace
}  // namespace korvex::baselib::util::cmdutil
