/*
 * Drives the agent's logger through hooks that replace its clocks, local time, output streams and
 * home directory, so a test decides when time passes and can read back exactly what was written. A
 * typical test builds a Logger on the fixture's hooks, writes lines, moves the counters and calls
 * Process, the pass that opens or switches the log file. It then compares the captured standard
 * output and the files under the temporary home with literal text. The guard functions and the
 * shared interface are judged the same way, by the lines they leave.
 */
#include "util/logutil/Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "baselib/util/envutil/envutil.h"
#include "error/Error.h"
#include "test/support/TempDir.h"
#include "util/logutil/SharedLogger.h"
#include "util/logutil/logutil.h"

namespace korvex::util::logutil {
namespace {

namespace fs = std::filesystem;
namespace envutil = korvex::baselib::util::envutil;
using korvex::test::support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The two instants are 49,729,000 ms apart, or 13:48:49, which passes midnight by one second and
// so calls for a new dated file.
constexpr int64_t kT0 = 1756807872000;       // 2025-09-02 10:11:12 UTC
constexpr int64_t kNextDay = 1756857601000;  // 2025-09-03 00:00:01 UTC
constexpr int64_t kDay = 86400000;
// This text follows the LocalTime hook, not kT0, so it has to change together with the tm fields
// set there. The final blank belongs to it.
constexpr char kPrefix[] = "2025/09/02 10:11:12 ";

// Sets (or unsets) one variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is looked up before Apply overwrites it. name_ must stay declared ahead of old_,
  // because members are initialized in that order and the lookup reads name_.
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(envutil::Lookup(name_)) {
    Apply(value);
  }
  // A variable that was absent before has nullopt in old_, so it is removed again rather than left
  // set to an empty text.
  ~ScopedEnv() { Apply(old_); }

 private:
  void Apply(const std::optional<std::string>& v) {
    if (v) {
      envutil::Set(name_, *v);
    } else {
      envutil::Unset(name_);
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// so a test that expects text fails on its comparison, while one that expects nothing could not
// tell a missing file from an empty one.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file list as (name, size) in its order.
std::vector<std::pair<std::string, int64_t>> FileList(Logger& log) {
  auto map = log.GetLogFiles();
  std::vector<std::pair<std::string, int64_t>> out;
  // Sizes are fetched by key while the enumeration runs, so the pairs keep the key order that the
  // tests compare by position.
  auto keys = map->Keys();
  while (keys.HasMoreElements()) {
    std::string k = keys.NextString();
    out.emplace_back(k, map->GetLong(k));
  }
  return out;
}

// A final line feed adds no extra element: "a\n" gives one line, "a\n\n" gives "a" and an empty
// one, and an empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Holds the fake time, the captured output and the temporary home shared by the hooks and the test
// body. gtest builds a fresh fixture for each test, but several loggers within one test see the
// same files and counters.
class LoggerTest : public ::testing::Test {
 protected:
  // The lambdas hold this, so a Logger built on them must end before the fixture does. The tests
  // keep their loggers as locals, which gives that order.
  Logger::Hooks Hooks() {
    Logger::Hooks h;
    h.SystemNow = [this] { return sys_.load(); };
    h.Now = [this] { return now_.load(); };
    // The time is fixed and does not follow the counters, so the prefix stays the same even after
    // a day switch. tm_year counts from 1900 and tm_mon from 0, which makes 125 and 8 September
    // 2025.
    h.LocalTime = [] {
      std::tm tm{};
      tm.tm_year = 125;
      tm.tm_mon = 8;
      tm.tm_mday = 2;
      tm.tm_hour = 10;
      tm.tm_min = 11;
      tm.tm_sec = 12;
      return tm;
    };
    // The lock is needed because lines can come from several threads at once, as in the concurrent
    // test.
    h.Stdout = [this](std::string_view s) {
      std::lock_guard<std::mutex> l(mu_);
      stdout_ += s;
    };
    h.Stderr = [this](std::string_view s) {
      std::lock_guard<std::mutex> l(mu_);
      stderr_ += s;
    };
    h.Home = home_.Path().string();
    h.LogID = "korvex";
    return h;
  }
  std::string Stdout() {
    std::lock_guard<std::mutex> l(mu_);
    return stdout_;
  }
  // Reading and emptying happen under one lock, so no line can slip in between and be lost. Later
  // checks then see just what was written since.
  std::string TakeStdout() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(stdout_, "");
  }
  fs::path LogDir() const { return home_.Path() / "logs"; }
  std::string LogFile(const std::string& name) const { return ReadFile(LogDir() / name); }
  // Moves both counters by the same step. Tests that want nothing but a new day set now_ alone and
  // leave sys_ where it is.
  void Advance(int64_t ms) {
    sys_ += ms;
    now_ += ms;
  }

  TempDir home_;
  // Atomic because a test thread can move the time while other threads call the hooks.
  std::atomic<int64_t> sys_{kT0};
  std::atomic<int64_t> now_{kT0};
  std::mutex mu_;
  std::string stdout_;
  std::string stderr_;
};

// What the start says before the first file opens goes to standard output, and into that file
// once it opens, after its banner: a daemon's output goes nowhere.
TEST_F(LoggerTest, LinesBeforeTheFirstFileGoToStdoutAndIntoTheFile) {
  Logger log(Hooks());
  log.Println("KX001-01", "Start agent ");
  log.PrintlnError("KX108", "Error Get net interfaces, ", std::runtime_error("no such device"));
  log.Infof("KX633", "Successfully created container.conf with containerid=%s", "abc");
  log.Errorf("KX9", "n=%d", 5);
  log.Infoln("KX002", "pack\ntext", " Agent boot info\n");
  // Arguments are joined with nothing between them and are not trimmed. The inner line feed stays,
  // and the one at the end plus the logger's own leave an empty line in the expected text.
  const std::string early = std::string(kPrefix) + "[KX001-01] Start agent \n" + kPrefix +
                            "[KX108] Error Get net interfaces, no such device\n" + kPrefix +
                            "[KX633] Successfully created container.conf with containerid=abc\n" +
                            kPrefix + "\x1b[31m[KX9] n=5\x1b[0m\n" + kPrefix +
                            "[KX002] pack\ntext Agent boot info\n\n";
  // Taking the output here empties it, so the last check of this test proves that copying the
  // early lines into the file does not print them again.
  EXPECT_EQ(TakeStdout(), early);

  log.Process();
  log.Infoln("KX3", "after");
  const std::string banner = std::string(kPrefix) + "\n" + kPrefix +
                             "## OPEN LOG FILE  boot  20250902 10:11:12.000 ##\n" + kPrefix + "\n";
  EXPECT_EQ(LogFile("korvex-boot-20250902.log"), banner + early + kPrefix + "[KX3] after\n");
  EXPECT_EQ(Stdout(), "") << "written to standard output once";
}

// The lines kept without a file are bounded: those beyond 64 KiB are only on standard output, and
// the file says how many.
TEST_F(LoggerTest, LinesKeptWithoutAFileAreBounded) {
  Logger log(Hooks());
  // A line is 20 bytes of prefix, 6 of "[KX5] ", 100 of text and a line feed. 516 of them make
  // 65,532 bytes, and one more would pass 65,536.
  const std::string text(100, 'x');
  const int lines = 1000;  // of 127 bytes each: 516 fit
  for (int i = 0; i < lines; ++i) log.Infoln("KX5", text);
  EXPECT_EQ(Lines(TakeStdout()).size(), static_cast<size_t>(lines));
  log.Process();
  const std::vector<std::string> file = Lines(LogFile("korvex-boot-20250902.log"));
  const std::string line = std::string(kPrefix) + "[KX5] " + text;
  EXPECT_EQ(std::count(file.begin(), file.end(), line), 516);
  // 1000 written less 516 kept leaves 484. Being the last line shows that the count is written
  // after the kept lines.
  EXPECT_EQ(file.back(), std::string(kPrefix) +
                             "KX1000403 484 lines written before this file are on standard output "
                             "only");
}

// Println, Printf and PrintlnError share one time per code, while Infoln, Infof and Errorf neither
// wait for it nor move it. The interval is the default one, 10 seconds, since the test never sets
// it.
TEST_F(LoggerTest, CoolDownPerCode) {
  Logger log(Hooks());
  enum Call { kPrintln, kPrintf, kPrintlnError, kInfoln, kInfof, kErrorf };
  struct Step {
    int64_t advance_ms;
    Call call;
    const char* code;
    bool written;
  };
  // The times add up from step to step. KX1 is written at 0 s and dropped at 3, 9 and 9.999 s,
  // then passes at exactly 10 s, which starts a new interval that drops it 1 ms later. KX2,
  // written at 3 s, passes again at 20.001 s.
  const Step steps[] = {
      {0, kPrintln, "KX1", true},         {3000, kPrintln, "KX1", false},  // 3 s later: dropped
      {0, kInfoln, "KX1", true},  // info lines ignore the cool-down
      {0, kInfof, "KX1", true},           {0, kErrorf, "KX1", true},
      {0, kPrintf, "KX2", true},           // each code has its own
      {6000, kPrintf, "KX1", false},       // 9 s
      {999, kPrintlnError, "KX1", false},  // 9.999 s: a dropped line did not move the time
      {1, kPrintlnError, "KX1", true},     // 10 s
      {1, kPrintln, "KX1", false},        {10000, kPrintln, "KX2", true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    Advance(s.advance_ms);
    switch (s.call) {
      case kPrintln:
        log.Println(s.code, "m");
        break;
      case kPrintf:
        log.Printf(s.code, "%s", "m");
        break;
      case kPrintlnError:
        log.PrintlnError(s.code, "m", std::runtime_error("e"));
        break;
      case kInfoln:
        log.Infoln(s.code, "m");
        break;
      case kInfof:
        log.Infof(s.code, "%s", "m");
        break;
      case kErrorf:
        log.Errorf(s.code, "%s", "m");
        break;
    }
    // The output is taken on every turn, so a line from an earlier step cannot pass for this one.
    EXPECT_EQ(!TakeStdout().empty(), s.written);
  }
}

// The clock stands still, so three lines under one code come through only if no interval applies.
// Had they left a time behind, "a" would be dropped as well and the last count would be 0, not 1.
TEST_F(LoggerTest, NoCoolDownWhenIntervalIsZeroOrLessAndNothingIsRecorded) {
  for (int32_t interval : {0, -1}) {
    SCOPED_TRACE(interval);
    Logger log(Hooks());
    log.SetLogInterval(interval);
    for (int i = 0; i < 3; ++i) log.Println("KX1", i);
    EXPECT_EQ(Lines(TakeStdout()).size(), 3u);
    // Nothing was recorded, so the first line under a cool-down passes.
    log.SetLogInterval(10);
    log.Println("KX1", "a");
    log.Println("KX1", "b");
    EXPECT_EQ(Lines(TakeStdout()).size(), 1u);
  }
}

TEST_F(LoggerTest, CoolDownForgetsTheEarliestOfMoreThan1000Codes) {
  Logger log(Hooks());
  // The bounds are inclusive: C0 to C1000 are 1001 codes, one more than is remembered, so C0 loses
  // its place.
  for (int i = 0; i <= 1000; ++i) log.Println("C" + std::to_string(i), "x");
  EXPECT_EQ(Lines(TakeStdout()).size(), 1001u);
  // One second is well inside the interval, so a code that is still remembered must be dropped.
  Advance(1000);
  log.Println("C1", "remembered");
  log.Println("C1000", "remembered");
  // Checked last, because writing C0 records it again and that could push out another early code
  // before it was looked at.
  log.Println("C0", "forgotten");
  EXPECT_EQ(TakeStdout(), std::string(kPrefix) + "[C0] forgotten\n");
}

TEST_F(LoggerTest, GuardLogsRecoverAndGoesOn) {
  Logger logger(Hooks());
  SharedLogger log(logger);
  // The result tells whether the work finished: true without a throw and with nothing written,
  // false once an exception was caught and logged.
  EXPECT_TRUE(Guard(log, "KXG0", " Recover", [] {}));
  EXPECT_EQ(Stdout(), "");

  // Nothing is put between message, cause and "stack=", so the expected text runs together as
  // "Recoverboomstack=". Any blank there has to come from the message.
  EXPECT_FALSE(Guard(
      log, "KXG3", " Recover", [] { throw korvex::Error("boom"); }, GuardStack::kWith));
  const std::string with_stack = TakeStdout();
  EXPECT_THAT(with_stack, HasSubstr("[KXG3]  Recoverboomstack="));
  // The throw-site stack follows, one frame a line.
  EXPECT_GT(Lines(with_stack).size(), 1u);

  // Under the cool-down: a loop failing on every turn writes one line per interval.
  EXPECT_FALSE(Guard(log, "KXG3", " Recover", [] { throw korvex::Error("boom"); }));
  EXPECT_EQ(Stdout(), "");

  // The process's guard writes through Recover: the same line, under the same cool-down.
  const auto boom = std::make_exception_ptr(korvex::Error("boom"));
  logger.Recover("KXG4", " Recover", boom, GuardStack::kOmit);
  EXPECT_EQ(TakeStdout(), std::string(kPrefix) + "[KXG4]  Recoverboom\n");
  logger.Recover("KXG4", " Recover", boom, GuardStack::kOmit);
  EXPECT_EQ(Stdout(), "");
}

// The line each guarded site writes when its work throws: its code, its message, the cause.
TEST_F(LoggerTest, GuardedSitesWriteTheirLines) {
  struct Case {
    const char* code;
    const char* message;
    std::function<void()> fails;
    const char* line;
  };
  const auto bad = [] { throw std::runtime_error("bad"); };
  // A message that starts with a blank gives two blanks after the code, since the logger adds one
  // of its own. An exception not derived from std::exception, such as the int 42, has no text and
  // is written as "unknown exception".
  const Case cases[] = {
      {"KXG1", " Recover", bad, "[KXG1]  Recoverbad"},
      {"KXG2", " Recover", [] { throw 42; }, "[KXG2]  Recoverunknown exception"},
      {"KX421", "Recover AddMeterSelfPacket ", bad, "[KX421] Recover AddMeterSelfPacket bad"},
      {"KX422", "Recover AddMeterSelfCpu ", bad, "[KX422] Recover AddMeterSelfCpu bad"},
      {"KX423", "Recover AddMeterSelfMem ", bad, "[KX423] Recover AddMeterSelfMem bad"},
      {"KX424", "Recover GetMeterSelfStat ", bad, "[KX424] Recover GetMeterSelfStat bad"},
      {"KX411", " MeterUsers Recover", bad, "[KX411]  MeterUsers Recoverbad"},
      {"KX176", " Send Recover ", bad, "[KX176]  Send Recover bad"},
      {"KX175", "Recover ", bad, "[KX175] Recover bad"},
      {"KX-LOGS-101", "Recover Append ", bad, "[KX-LOGS-101] Recover Append bad"},
      {"KX215-01 Recover", "", bad, "[KX215-01 Recover] bad"},
      {"KXPPROF002", "Stop cpu pprof recover ", bad, "[KXPPROF002] Stop cpu pprof recover bad"},
      {"KXPPROF107", "Stop http pprof recover ", bad, "[KXPPROF107] Stop http pprof recover bad"},
  };
  // One logger serves all the cases and its clock never moves, so a code used twice would be
  // dropped by the cool-down. New cases need codes of their own.
  Logger logger(Hooks());
  SharedLogger log(logger);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_FALSE(Guard(log, c.code, c.message, c.fails));
    EXPECT_EQ(TakeStdout(), std::string(kPrefix) + c.line + "\n");
  }

  // Lines with the throw-site stack on the lines after the cause: the session's read (a line
  // end before the stack) and the configuration's fill (a comma, a blank and a line end).
  const struct StackCase {
    const char* code;
    const char* message;
    GuardStack stack;
    const char* first_line;
  } stacked[] = {
      {"KX183 Read Recover ", "", GuardStack::kAfterLineFeed, "[KX183 Read Recover ] short"},
      {"KX215", "apply recover ", GuardStack::kAfterComma, "[KX215] apply recover short, "},
  };
  for (const StackCase& c : stacked) {
    SCOPED_TRACE(c.code);
    EXPECT_FALSE(Guard(
        log, c.code, c.message, [] { throw korvex::Error("short"); }, c.stack));
    const std::vector<std::string> lines = Lines(TakeStdout());
    // ASSERT, not EXPECT, because front() on an empty vector is undefined. More than one line also
    // shows that stack frames follow the first.
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(lines.front(), std::string(kPrefix) + c.first_line);
  }

  // The forwarder's, through the logging interface handed to the extensions.
  SharedLogger& shared = log;
  const Case relayed[] = {
      {"KX130007", "Recover ", bad, "[KX130007] Recover bad"},
      {"KX130019", "Recover ", bad, "[KX130019] Recover bad"},
  };
  for (const Case& c : relayed) {
    SCOPED_TRACE(c.code);
    EXPECT_FALSE(Guard(shared, c.code, c.message, c.fails));
    EXPECT_EQ(TakeStdout(), std::string(kPrefix) + c.line + "\n");
  }
  // With error_call set, the line goes out under the word ERROR, and the code moves into the text
  // in front of the message.
  EXPECT_FALSE(Guard(shared, "KX130004", "Recover ", bad, GuardStack::kOmit, /*error_call=*/true));
  EXPECT_EQ(TakeStdout(), std::string(kPrefix) + "[ERROR] KX130004 Recover bad\n");

  // The OTLP request conversions: the cause, ",stack " and the throw-site stack on the next lines.
  const auto short_read = [] { throw korvex::Error("short"); };
  EXPECT_FALSE(Guard(shared, "KXOTLP020501", "panic ", short_read, GuardStack::kAfterStackWord));
  std::vector<std::string> lines = Lines(TakeStdout());
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines.front(), std::string(kPrefix) + "[KXOTLP020501] panic short,stack ");
  // GuardFailed returns a callable that takes the exception later, for failures that arrive as an
  // exception_ptr instead of being thrown inside Guard. The line has the same form.
  GuardFailed(shared, "KXOTLP0202", "panic ",
              GuardStack::kAfterStackWord)(std::make_exception_ptr(korvex::Error("short")));
  lines = Lines(TakeStdout());
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines.front(), std::string(kPrefix) + "[KXOTLP0202] panic short,stack ");

  // The OTLP handler: the line names the status alone, the cause goes back for the answer.
  EXPECT_EQ(GuardAnswer(shared, "KXOTLP0110", "RecoveryHandler Unknown", bad), "bad");
  EXPECT_EQ(TakeStdout(), std::string(kPrefix) + "[KXOTLP0110] RecoveryHandler Unknown\n");
  EXPECT_EQ(GuardAnswer(shared, "KXOTLP0110", "RecoveryHandler Unknown", [] {}), std::nullopt);
  EXPECT_EQ(TakeStdout(), "");
}

TEST_F(LoggerTest, SharedInterfaceWritesUnderItsWords) {
  Logger log(Hooks());
  SharedLogger shared(log);
  // Calls go through the base interface, as an extension would make them, so the test covers the
  // overrides and not just the class itself.
  korvex::baselib::logger::Logger& iface = shared;
  struct Step {
    std::function<void()> call;
    const char* want;  // nullptr: dropped by the cool-down
  };
  // The order matters, because the first call under a word uses up its interval: "e1" passes and
  // "e2" is dropped, though one is plain and the other formatted. Debug repeats freely. "%05.1f"
  // pads 1.5 with zeros to five characters, giving 001.5.
  const Step steps[] = {
      {[&] { iface.Debug("d1"); }, "[DEBUG] d1"},
      {[&] { iface.Debugf("d%d", 2); }, "[DEBUG] d2"},
      {[&] { iface.Debug("d3"); }, "[DEBUG] d3"},
      {[&] { iface.Error("e1"); }, "[ERROR] e1"},
      {[&] { iface.Errorf("e%s", "2"); }, nullptr},  // one cool-down for the word
      {[&] { iface.Info("i1"); }, "[INFO] i1"},
      {[&] { iface.Infof("i%d", 2); }, nullptr},
      {[&] { iface.Infoln("i3"); }, nullptr},
      {[&] { iface.Warnf("w%05.1f", 1.5); }, "[WARN] w001.5"},
      {[&] { iface.Warn("w2"); }, nullptr},
      {[&] { iface.Printf("KX77", "p=%s", "x"); }, "[KX77] p=x"},
      {[&] { iface.Println("KX78", "text"); }, "[KX78] text"},
      {[&] { iface.Println("KX78", "again"); }, nullptr},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    steps[i].call();
    EXPECT_EQ(TakeStdout(), steps[i].want ? std::string(kPrefix) + steps[i].want + "\n" : "");
  }
  iface.SetLevel(3);
  EXPECT_EQ(log.Level(), 3);
  EXPECT_EQ(Stdout(), "");
}

TEST_F(LoggerTest, DatedFileDaySwitchAndRotationOff) {
  Logger log(Hooks());
  log.Process();
  const std::string today = "korvex-boot-20250902.log";
  ASSERT_TRUE(fs::exists(LogDir() / today));
  struct stat st;
  ASSERT_EQ(::stat((LogDir() / today).c_str(), &st), 0);
  // Checks that no permission bit beyond 0640 is set, not that the mode equals it, since the
  // process's umask may clear more. 0600 passes, while 0644 leaves 0004 and fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);
  ASSERT_EQ(::stat(LogDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0750u, 0u);

  log.Println("KX001-01", "Start agent ");
  // A second pass on the same day must not write another banner. The exact comparison of the whole
  // file below would catch one.
  log.Process();  // same day: the file stays
  EXPECT_EQ(LogFile(today), std::string(kPrefix) + "\n" + kPrefix +
                                "## OPEN LOG FILE  boot  20250902 10:11:12.000 ##\n" + kPrefix +
                                "\n" + kPrefix + "[KX001-01] Start agent \n");
  EXPECT_EQ(Stdout(), "");

  // Moving now_ alone is enough for the switch, so this is the counter that the file's date
  // follows. The lines keep their September 2 prefix, because LocalTime is fixed.
  now_ = kNextDay;
  log.Process();
  log.Infoln("KX3", "next day");
  EXPECT_THAT(LogFile("korvex-boot-20250903.log"), HasSubstr("[KX3] next day\n"));
  EXPECT_THAT(LogFile(today), Not(HasSubstr("next day")));

  // The setting alone is not relied on here: the next pass moves the output to the file without a
  // date.
  log.SetLogRotationEnabled(false);
  log.Process();
  log.Infoln("KX4", "undated");
  EXPECT_THAT(LogFile("korvex-boot.log"), HasSubstr("[KX4] undated\n"));
}

TEST_F(LoggerTest, LogIdFromTheEnvironmentAndFromTheConfiguration) {
  {
    // With no id from the hooks, the application type in the environment selects the name. The
    // inner block restores the variable before the second logger is built.
    ScopedEnv type("KORVEX_APP_TYPE", "21");
    Logger::Hooks h = Hooks();
    h.LogID.clear();
    Logger log(h);
    log.Process();
    EXPECT_TRUE(fs::exists(LogDir() / "zivorarev-boot-20250902.log"));
  }
  Logger log(Hooks());
  log.SetLogID("zivorarev");
  // The first block left a file dated 20250902 under the same id in this home. A new day makes
  // sure that the file found below was made by this logger.
  now_ = kNextDay;
  log.Process();
  EXPECT_TRUE(fs::exists(LogDir() / "zivorarev-boot-20250903.log"));
}

TEST_F(LoggerTest, StdoutMirror) {
  {
    // Upper case is accepted as true. The variable turns the mirror on without any call to
    // SetLogStdoutEnabled.
    ScopedEnv mirror("log_stdout_enabled", "TRUE");
    Logger log(Hooks());
    log.Process();
    log.Infoln("KX5", "both");
    const std::string out = TakeStdout();
    EXPECT_THAT(out, HasSubstr(std::string(kPrefix) +
                               "KX1000402 Logger is set up by multiwriter have file and stdout\n"));
    EXPECT_THAT(out, HasSubstr("## OPEN LOG FILE"));
    EXPECT_THAT(out, HasSubstr("[KX5] both\n"));
    EXPECT_THAT(LogFile("korvex-boot-20250902.log"), HasSubstr("[KX5] both\n"));

    // Takes effect on the very next line, without a pass of Process in between.
    log.SetLogStdoutEnabled(false);
    log.Infoln("KX6", "file only");
    EXPECT_EQ(Stdout(), "");
    EXPECT_THAT(LogFile("korvex-boot-20250902.log"), HasSubstr("[KX6] file only\n"));
  }
  {
    ScopedEnv mirror("log_stdout_enabled", "maybe");  // not a boolean: the switch stays
    Logger log(Hooks());
    log.SetLogStdoutEnabled(true);
    // Again a new day, so the text is looked for in a file that the first block has not written
    // to.
    now_ = kNextDay;
    log.Process();
    log.Infoln("KX7", "both");
    EXPECT_THAT(TakeStdout(), HasSubstr("[KX7] both\n"));
    EXPECT_THAT(LogFile("korvex-boot-20250903.log"), HasSubstr("[KX7] both\n"));
  }
}

TEST_F(LoggerTest, FailedOpenIsRetriedOnEveryPass) {
  // A regular file where the home should be: the log directory cannot be made.
  home_.Write("home", "");
  Logger::Hooks h = Hooks();
  h.Home = (home_.Path() / "home").string();
  Logger log(h);
  // The failure is reported on standard output and does not leave Process as an exception, so the
  // logger can go on and try again.
  log.Process();
  EXPECT_THAT(TakeStdout(), HasSubstr(std::string(kPrefix) + "KX10004 openFile Recover  open "));
  // Without a file, lines are not lost: they go to standard output as at start.
  log.Infoln("KX8", "kept");
  EXPECT_EQ(TakeStdout(), std::string(kPrefix) + "[KX8] kept\n");

  // With the mirror on and still no file, the pass sets up standard output alone and writes the
  // banner there.
  log.SetLogStdoutEnabled(true);
  log.Process();
  const std::string out = TakeStdout();
  EXPECT_THAT(out, HasSubstr("KX1000401 Logger is set up by stdout\n"));
  EXPECT_THAT(out, HasSubstr("## OPEN LOG FILE"));

  // Once a directory takes the place of the file, the same logger recovers on its next pass, with
  // no restart or new setting.
  fs::remove(home_.Path() / "home");
  fs::create_directory(home_.Path() / "home");
  log.Process();
  // What was said meanwhile is in the file that finally opened.
  EXPECT_THAT(ReadFile(home_.Path() / "home" / "logs" / "korvex-boot-20250902.log"),
              HasSubstr(std::string(kPrefix) + "[KX8] kept\n"));
}

TEST_F(LoggerTest, SweepRemovesFilesOlderThanTheDaysToKeep) {
  const std::vector<std::string> names = {
      "korvex-boot-20250825.log",   // 8 days back
      "korvex-boot-20250826.log",   // 7 days back
      "korvex-other-20250801.log",  // any object name
      "zivorarev-boot-20250801.log",
      "korvex-boot-2025ab01.log",  // not a date
      "korvex-boot-20250801.log.gz", "korvex-hook.log", "korvex-boot.log",
  };
  struct Case {
    const char* name;
    bool rotation;
    int32_t keep;
    std::set<std::string> removed;
  };
  // Ages count from September 2: the file of August 25 is 8 days old and goes under 7, while that
  // of August 26 is exactly 7 and stays. August 1 is 32 days back, so 40 days keep it. Keeping 0
  // days removes nothing. The zivorarev file stays because this logger's id is korvex.
  const Case cases[] = {
      {"keep 7", true, 7, {"korvex-boot-20250825.log", "korvex-other-20250801.log"}},
      {"keep 40", true, 40, {}},
      {"keep 0", true, 0, {}},
      {"rotation off", false, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(LogDir());
    for (const std::string& n : names) home_.Write("logs/" + n, "x");
    // Its name is old enough to be removed, but it is a directory, and the sweep has to leave it
    // alone.
    fs::create_directory(LogDir() / "korvex-boot-20200101.log");
    // Set back for each new logger. now_ is not, but four steps of 60,001 ms add about four
    // minutes and stay on the same day.
    sys_ = kT0;
    Logger log(Hooks());
    log.SetLogRotationEnabled(c.rotation);
    log.SetLogKeepDays(c.keep);
    log.Process();  // within the first minute: no sweep yet
    EXPECT_TRUE(fs::exists(LogDir() / "korvex-boot-20250825.log"));
    // One millisecond past the first minute, after which a pass sweeps.
    Advance(60001);
    log.Process();
    for (const std::string& n : names) {
      SCOPED_TRACE(n);
      EXPECT_EQ(fs::exists(LogDir() / n), c.removed.count(n) == 0);
    }
    EXPECT_TRUE(fs::is_directory(LogDir() / "korvex-boot-20200101.log"));
  }
}

TEST_F(LoggerTest, FileListOfTheFirst100AndTheDotnetLog) {
  TempDir program_data;
  // Points the search for the dotnet log at an empty directory, so a real one on the machine
  // cannot add an entry.
  ScopedEnv pd("ProgramData", program_data.Path().string());
  Logger log(Hooks());
  std::vector<std::string> dated;
  for (int i = 0; i < 150; ++i) {
    char name[64];
    // Gives 20241000 to 20241149, always eight digits, so text order equals number order. Many are
    // no real dates, which shows that the list looks at the shape alone. Each file is i bytes
    // long, which ties a size to its name.
    std::snprintf(name, sizeof(name), "korvex-boot-2024%04d.log", 1000 + i);
    dated.push_back(name);
    home_.Write(std::string("logs/") + name, std::string(static_cast<size_t>(i), 'x'));
  }
  home_.Write("logs/korvex-hook.log", "hook");
  home_.Write("logs/korvex-boot.log", "undated");

  auto files = FileList(log);
  ASSERT_EQ(files.size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(files[i].first, dated[i]);
    EXPECT_EQ(files[i].second, static_cast<int64_t>(i));
  }

  program_data.Write("KorVex/dotnet-profiler.log", "dotnet");
  files = FileList(log);
  // The dotnet log comes on top of the 100 and at the end, so it is not lost when the list is
  // full.
  ASSERT_EQ(files.size(), 101u);
  EXPECT_EQ(files.back(), std::make_pair(std::string("dotnet-profiler.log"), int64_t{6}));
}

TEST_F(LoggerTest, FileListNames) {
  ScopedEnv pd("ProgramData", (home_.Path() / "nowhere").string());
  Logger log(Hooks());
  EXPECT_TRUE(FileList(log).empty());  // no log directory yet
  // Three of these are listed: the dated file, its ".1" sibling and the hook log. The others fail
  // on a missing date, seven digits, another object name, another id or a missing ".log". The
  // sweep is wider here, since it also takes korvex-other files.
  for (const char* n : {"korvex-boot-20250902.log", "korvex-boot-20250902.log.1", "korvex-hook.log",
                        "korvex-boot.log", "korvex-boot-2025090.log", "korvex-other-20250902.log",
                        "zivorarev-boot-20250902.log", "other.log", "korvex-boot-20250903"}) {
    home_.Write(std::string("logs/") + n, "ab");
  }
  fs::create_directory(LogDir() / "korvex-boot-20250904.log");
  // Links are left out, dangling or not: they could name any file.
  fs::create_symlink(home_.Path() / "gone", LogDir() / "korvex-boot-20250905.log");
  // This link leads to a file that is itself listed, so it is left out for being a link and not
  // for its target.
  fs::create_symlink(LogDir() / "korvex-hook.log", LogDir() / "korvex-boot-20250906.log");
  std::vector<std::string> names;
  for (const auto& [name, size] : FileList(log)) {
    names.push_back(name);
    EXPECT_EQ(size, 2);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("korvex-boot-20250902.log",
                                            "korvex-boot-20250902.log.1", "korvex-hook.log"));
}

TEST_F(LoggerTest, ReadSlices) {
  TempDir program_data;
  ScopedEnv pd("ProgramData", program_data.Path().string());
  std::string content(10000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  home_.Write("logs/korvex-boot-20250902.log", content);
  home_.Write("logs/korvex-hook.log", "hook text");
  home_.Write("logs/korvex-boot.log", "undated");
  home_.Write("logs/other.log", "other");
  // Lies right above the log directory, so "../secret.txt" names a file that exists, and nullopt
  // means the name was refused.
  home_.Write("secret.txt", "secret");
  program_data.Write("KorVex/dotnet-profiler.log", "dotnet text");
  Logger log(Hooks());

  struct Case {
    const char* file;
    int64_t end;
    int64_t length;
    std::optional<LogData> want;
  };
  const std::string f = "korvex-boot-20250902.log";
  // An end of -1 stands for the file's size: 10000 less 8000 starts the slice at 2000. End 3000
  // with length 1000 gives bytes 2000 to 2999 and a Next of 4000. A start below 0 becomes 0, and
  // the text may then run past the end asked for, as with 100 and 8000. INT64_MAX must not
  // overflow. An end beyond the size, or a length of 0 or less, gives nullopt.
  const Case cases[] = {
      {f.c_str(), -1, 8000, LogData{2000, -1, content.substr(2000)}},
      {f.c_str(), 3000, 1000, LogData{2000, 4000, content.substr(2000, 1000)}},
      {f.c_str(), 100, 8000, LogData{0, -1, content.substr(0, 8000)}},
      {f.c_str(), 10000, 10000, LogData{0, -1, content}},
      {f.c_str(), -1, INT64_MAX, LogData{0, -1, content}},
      {f.c_str(), 10001, 10, std::nullopt},
      {f.c_str(), -1, 0, std::nullopt},
      {f.c_str(), -1, -5, std::nullopt},
      {"", -1, 10, std::nullopt},
      {"korvex-hook.log", -1, 4, LogData{5, -1, "text"}},
      {"dotnet-profiler.log", 3, 3, LogData{0, 6, "dot"}},
      {"other.log", -1, 10, std::nullopt},
      {"korvex-boot.log", -1, 10, std::nullopt},
      {"korvex-boot-20250903.log", -1, 10, std::nullopt},  // listed shape, no such file
      {"korvex-boot-2025/../../secret.txt", -1, 10, std::nullopt},
      {"korvex-boot-../../secret.txt", -1, 10, std::nullopt},
      {"../secret.txt", -1, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.end) + " " +
                 std::to_string(c.length));
    std::optional<LogData> got = log.Read(c.file, c.end, c.length);
    // Stops the test on a mismatch, so the fields below are not read from an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Before, c.want->Before);
    EXPECT_EQ(got->Next, c.want->Next);
    EXPECT_EQ(got->Text, c.want->Text);
  }
}

TEST_F(LoggerTest, ThreadOpensAtOnceAndEndsOnShutdown) {
  Logger::Hooks h = Hooks();
  auto log = std::make_unique<Logger>(h);
  log->Start();
  const fs::path file = LogDir() / "korvex-boot-20250902.log";
  // Uses the real steady clock, because the fake counters never move by themselves and would make
  // this wait endless. Ten seconds is only the limit; the loop ends as soon as the file exists.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(fs::exists(file));
  // The singleton is never destroyed: the shutdown itself waits for the thread to leave.
  log->SetShutdown();
  // The file is read straight away, which works only because SetShutdown returns after the last
  // line is written.
  EXPECT_THAT(ReadFile(file), HasSubstr("[KX211-19] Shutdown logutil\n"));
}

TEST_F(LoggerTest, ConcurrentLinesStayWholeAcrossFileSwitches) {
  Logger log(Hooks());
  log.Process();
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::atomic<bool> writing{true};
  std::thread switcher([&] {
    // Day switches and mirror flips while lines are written.
    for (int i = 0; writing.load(); ++i) {
      log.SetLogStdoutEnabled(i % 2 == 0);
      // At most five day switches, so the lines spread over no more than six dated files. After
      // that the passes go on with mirror flips alone.
      if (i < 5) now_ += kDay;
      log.Process();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Infoln("KXC", "thread ", t, " line ", i);
    });
  }
  for (auto& w : writers) w.join();
  // Cleared only after the writers are done, so switching can go on for as long as lines are
  // written. The switcher is joined before the files are read, or a pass could still be changing
  // them.
  writing = false;
  switcher.join();

  const std::string head = std::string(kPrefix) + "[KXC] thread ";
  // The multiset counts copies, to catch a line that was written to two files. The set merges the
  // file copy with the mirrored one on standard output.
  std::multiset<std::pair<int, int>> in_files;
  std::set<std::pair<int, int>> seen;
  const std::string dropped_head = std::string(kPrefix) + "KX1000403 ";
  size_t dropped = 0;  // lines a file says it lacks
  // A failed ASSERT in here leaves just the lambda, so the remaining texts are still collected and
  // the totals below are still checked.
  auto collect = [&](const std::string& text, bool from_file) {
    for (const std::string& line : Lines(text)) {
      if (from_file && line.rfind(dropped_head, 0) == 0) {
        dropped += std::stoul(line.substr(dropped_head.size()));
        continue;
      }
      if (line.find("[KXC]") == std::string::npos) continue;
      // A whole line: the prefix, the code, both numbers and nothing else.
      std::pair<int, int> key{-1, -1};
      int used = 0;
      ASSERT_EQ(line.rfind(head, 0), 0u) << line;
      ASSERT_EQ(
          std::sscanf(line.c_str() + head.size(), "%d line %d%n", &key.first, &key.second, &used),
          2)
          << line;
      ASSERT_EQ(head.size() + static_cast<size_t>(used), line.size()) << line;
      seen.insert(key);
      if (from_file) in_files.insert(key);
    }
  };
  for (const auto& e : fs::directory_iterator(LogDir())) collect(ReadFile(e.path()), true);
  collect(Stdout(), false);
  // 8 threads of 400 lines make 3200 different pairs. Each must turn up in a file or on standard
  // output.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  // Lines written between two files go into the second, but for those beyond the bound of what
  // is kept meanwhile, which the second file counts (with the logger's own lines among them).
  for (const auto& key : seen) EXPECT_LE(in_files.count(key), 1u);
  EXPECT_GE(in_files.size() + dropped, seen.size());
}

}  // namespace
}  // namespace korvex::util::logutil
