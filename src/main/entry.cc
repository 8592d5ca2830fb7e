#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <vector>

#include "agent/boot/boot.h"
#include "agent/config/config.h"
#include "agent/kube/kube.h"
#include "baselib/lang/AppType.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/fileutil/fileutil.h"
#include "baselib/util/pool/pool.h"
#include "baselib/util/sync/OnceThread.h"
#include "main/Daemon.h"
#include "main/Flags.h"
#include "main/Lock.h"
#include "main/StopSignals.h"
#include "main/main.h"
#include "util/logutil/logutil.h"

namespace korvex::main {

namespace config = korvex::agent::config;
namespace envutil = korvex::baselib::util::envutil;
namespace logutil = korvex::util::logutil;

namespace {

void PrintVersion() {
  std::printf("ver %s, buildno %s\n", AGENT_VERSION, BUILDNO);
  std::fflush(stdout);
}

bool IsVersionArgument(const std::string& arg) {
  std::string lower = arg;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "version";
}

// An error of the daemon start goes to standard error behind the local date and time.
void PrintFatal(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

// SIGTERM, SIGINT and SIGHUP stop the agent in either mode, with the same counted stop. A daemon
// has no terminal, so it gets them only from someone who sends them. In the foreground SIGINT and
// SIGHUP come from the terminal (Ctrl-C, its closing) and are left as they are when ignored at
// start: a script's background job leaves Ctrl-C to the script, which stops the agent itself,
// and an agent started under nohup outlives its terminal.
sigset_t StopSet(bool daemon) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  for (const int sig : {SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (daemon || (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)) {
      sigaddset(&set, sig);
    }
  }
  return set;
}

// The boot runs on a thread of its own in either mode, so that a stop is served while it waits
// for the collector. Never destroyed, as the process ends under it.
void StartBoot(std::function<void()> run) {
  namespace sync = korvex::baselib::util::sync;
  auto* boot = new sync::OnceThread([run = std::move(run)](sync::LoopThread&) { run(); },
                                    sync::LoopThread::Options::Guarded(logutil::GuardFailed(
                                        "KX001", "", logutil::GuardStack::kWith)));
  boot->Start();
}

// The agent's one stop, whatever begins it: what the agent holds is sent within the stop's bound
// or counted (agent::boot::Stop).
void ServeStop(StopSignals& stops) {
  (void)stops.Wait();
  korvex::agent::boot::Stop();
}

// A kill during a configuration write leaves a temporary copy of the whole file beside it; the
// agent's own leftovers go at start.
void RemoveStaleTemps() {
  namespace fs = std::filesystem;
  auto parent = [](const fs::path& file) {
    fs::path dir = file.parent_path();
    return dir.empty() ? std::string(".") : dir.string();
  };
  auto join = [](const std::string& dir, const std::string& name) {
    return dir.empty() ? fs::path(name) : fs::path(dir) / fs::path(name).relative_path();
  };
  auto conf = config::GetConfig();
  const auto& oss = conf->ConfOSS;
  const std::set<std::string> dirs = {parent(config::GetConfFile()),
                                      parent(join(oss.OSSLogConfigPath, oss.OSSLogConfig)),
                                      parent(join(oss.OSSSbomConfigPath, oss.OSSSbomConfig))};
  for (const auto& dir : dirs) {
    if (int n = korvex::baselib::util::fileutil::RemoveStaleTemps(dir); n > 0) {
      logutil::Println("KX109", "Removed stale temporary files: ", n, " in ", dir);
    }
  }
}

// The key stays in the file, so every later start would end as well with no other word why.
void ReportShutdownAtStart() {
  if (!config::GetConfig()->Shutdown) return;
  logutil::Println("KX631-01", "The configuration sets shutdown=true (", config::GetConfFile(),
                   " or the environment): the agent stops at once; remove the key to run it");
}

int RunForeground(StopSignals& stops) {
  // The file opens before the boot, so that it holds the start's lines even when the start ends
  // at once.
  logutil::GetLogger().Process();
  stops.Start();
  // shutdown=true is looked at once the services have started.
  StartBoot([&stops] {
    korvex::agent::boot::Boot();
    config::WaitForShutdown();
    stops.Request();
  });
  ServeStop(stops);
  logutil::Println("KX631", "Agent Shutdown");
  return 0;
}

int RunDaemon(StopSignals& stops, const std::vector<std::string>& args, const std::string& home,
              const std::string& pid_file) {
  DaemonSettings settings;
  settings.PidFileName = pid_file;
  settings.WorkDir = home;
  settings.Env = envutil::Environ();
  settings.Args = args;
  // Released on every way out of the child: the PID file is unlocked and removed.
  DaemonContext context;
  std::string err;
  switch (context.Reborn(settings, &err)) {
    case DaemonContext::Outcome::kFailed:
      PrintFatal(err);
      return 1;
    case DaemonContext::Outcome::kParent:
      return 0;
    case DaemonContext::Outcome::kChild:
      break;
  }
  // The child's output goes nowhere: open the log file before a line tells why it ends.
  logutil::GetLogger().Process();

  std::unique_ptr<Lock> lock;
  if (config::GetConfig()->PidLockEnabled && !pid_file.empty()) {
    lock = getLock(JoinPath(home, pid_file), &err, context.PidFd());
    if (!lock) {
      logutil::Println("KX108", "Error:", err);
      return 0;
    }
  }

  // The shutdown key does not end a daemon: its threads stop, the application socket takes
  // nothing more, and a signal ends the process.
  stops.Start();
  StartBoot([] {
    korvex::agent::boot::Boot();
    config::WaitForShutdown();
    korvex::agent::boot::Shutdown();
  });
  ServeStop(stops);
  if (lock) lock->Release();
  context.Release();
  return 0;
}

int Entry(int argc, char** argv) {
  korvex::agent::boot::AGENT_VERSION = AGENT_VERSION;
  korvex::agent::boot::BUILDNO = BUILDNO;

  const std::vector<std::string> args(argv, argv + argc);
  const std::string program = args.empty() ? "korvex" : args.front();
  if (args.size() > 1 && IsVersionArgument(args[1])) {
    PrintVersion();
    return 0;
  }

  const ParseResult parsed =
      ParseFlags(program, std::span<const std::string>(args).subspan(args.empty() ? 0 : 1));
  if (parsed.outcome != ParseResult::Outcome::kOk) {
    std::fputs(parsed.message.c_str(), stderr);
    std::fflush(stderr);
    return parsed.outcome == ParseResult::Outcome::kHelp ? 0 : 2;
  }
  const Flags& flags = parsed.flags;
  if (flags.V) {
    PrintVersion();
    return 0;
  }
  if (!flags.C.empty()) {
    if (auto err = korvex::agent::kube::CreateContainerConf(flags.C)) {
      logutil::Printf("KX632", "Failed to create container.conf: %v", *err);
      return 1;
    }
    logutil::Printf("KX633", "Successfully created container.conf with containerid=%s", flags.C);
    return 0;
  }

  const bool daemon = flags.D == 1;
  // Before the configuration starts the first thread. Never destroyed: its thread and the boot's
  // run until the process ends.
  StopSignals& stops = *new StopSignals(StopSet(daemon));

  (void)config::GetConfig();
  // The flag wins over the type the first load found; the record keeps 16 bits of it.
  config::SetAppType(static_cast<korvex::baselib::lang::AppType>(flags.T));
  (void)logutil::GetLogger();
  const std::string home = config::GetKorvexHome();
  const std::string pid_file = envutil::Get("KORVEX_PID_FILE");
  RemoveStaleTemps();
  ReportShutdownAtStart();

  return daemon ? RunDaemon(stops, args, home, pid_file) : RunForeground(stops);
}

}  // namespace

int Main(int argc, char** argv) {
  korvex::baselib::util::pool::PinHeapThresholds();
  // A peer closing its socket must not end the agent; sends also use MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  logutil::Guard("KX000", " Recover", [&] { status = Entry(argc, argv); });
  return status;
}

void Run(int argc, char** argv) {
  const int status = Main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace korvex::main
