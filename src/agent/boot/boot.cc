#include "agent/boot/boot.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <thread>

#include "agent/config/config.h"
#include "agent/control/control.h"
#include "agent/counter/counter.h"
#include "agent/countertag/countertag.h"
#include "agent/data/ZipPackThread.h"
#include "agent/data/data.h"
#include "agent/pprof/SelfPProf.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/stat/stat.h"
#include "agent/trace/ZipProfileThread.h"
#include "agent/trace/trace.h"
#include "baselib/lang/AppType.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/openstack/openstack.h"
#include "baselib/util/sync/LoopThread.h"
#include "baselib/util/sync/OnceThread.h"
#include "extension/fowarder/TcpFowarder.h"
#include "extension/otlp/OTLPGrpcServer.h"
#include "extension/udp/udp.h"
#include "lang/conf/conf.h"
#include "logsink/watch/WatchLogManager.h"
#include "logsink/zip/ZipSendProxyThread.h"
#include "net/net.h"
#include "thirdparty/nvidiasmi/nvidiasmi.h"
#include "util/logutil/logutil.h"
#include "util/sys/sys.h"

namespace korvex::agent::boot {

namespace config = korvex::agent::config;
namespace dateutil = korvex::baselib::util::dateutil;
namespace envutil = korvex::baselib::util::envutil;
namespace lang = korvex::baselib::lang;
namespace logutil = korvex::util::logutil;
namespace sync = korvex::baselib::util::sync;
using korvex::baselib::lang::pack::ParamPack;

std::string AGENT_VERSION;
std::string BUILDNO;

namespace {

// The configuration may point the cloud check elsewhere (a loopback server in tests).
constexpr const char* kMetadataAddressKey = "cloud_metadata_address";
constexpr int64_t kParentCheckMillis = 60000;

// The process's: the one Boot() starts through and Stop() closes.
Starts& ProcessStarts() {
  static Starts* const starts = new Starts();  // the boot's thread runs until the process ends
  return *starts;
}

void Run(const config::Config& conf, const Services& s, Starts& starts) {
  const std::string python_parent = envutil::Get("PYTHON_PARENT_APP_PID");
  const std::string node_parent = envutil::Get("NODEJS_PARENT_APP_PID");
  const struct {
    lang::AppType type;
    const std::string& pid;
  } parents[] = {{lang::APP_TYPE_PYTHON, python_parent}, {lang::APP_TYPE_NODE, node_parent}};
  for (const auto& p : parents) {
    if (conf.AppType == p.type && conf.ExitWithParentProcessEnabled && !p.pid.empty()) {
      logutil::Printf("Boot055", "ExitWithParentProcessEnabled=%v",
                      conf.ExitWithParentProcessEnabled);
      s.WatchParent(p.pid);
    }
  }

  // Each service in its turn, none once the stop has begun. The collector connection and the
  // unix socket are waited for outside the starts: the stop ends those waits itself.
  struct Step {
    std::function<void()> start;
    bool waits = false;
  };
  const auto run = [&starts](std::initializer_list<Step> steps) {
    for (const Step& step : steps) {
      if (!step.waits) {
        if (!starts.Start(step.start)) return;
      } else if (starts.Open()) {
        step.start();
      } else {
        return;
      }
    }
  };
  constexpr bool kWaits = true;
  if (conf.ConfFowarder.FowarderEnabled) {
    logutil::Println("KX001-01-00", "Start fowarder ");
    run({{[&] { s.StartFowarder(conf.ConfFowarder.NetIPCPort); }}, {s.StartSelfPProf}});
  } else if (conf.ConfOtel.OtelGrpcServerEnabled) {
    logutil::Println("KX001-01-01", "Start OTLP grpc server ");
    run({{[&] {
           s.StartOTLPGrpcServer(conf.ConfOtel.OtelGrpcServerPort,
                                 conf.ConfOtel.OtelGrpcServerGzipEnabled);
         }},
         {s.StartProfileSender},
         {s.StartNet, kWaits},
         {s.SendAgentInfo},
         {s.InitControlHandler},
         {s.StartCounterManager},
         {s.StartTagCounterManager},
         {s.StartSelfPProf}});
  } else if (conf.ConfOSS.OSSEnabled) {
    logutil::Println("KX001-01-02", "Start Open-source sw ");
    run({{s.StartNet, kWaits},
         {s.SendAgentInfo},
         {s.InitControlHandler},
         {s.StartTagCounterManager},
         {s.StartSelfPProf}});
  } else {
    logutil::Println("KX001-01", "Start agent ");
    run({{s.StartProfileSender},
         {s.StartNet, kWaits},
         {s.StartUdp, kWaits},
         {s.SendAgentInfo},
         {s.InitControlHandler},
         {s.StartCounterManager},
         {s.StartTagCounterManager},
         {s.StartSelfPProf},
         {s.InitNvidiaWatch},
         {s.StartWatchLog}});
  }
}

void PutVersions(ParamPack& p, lang::AppType type) {
  switch (type) {
    case lang::APP_TYPE_DOTNET:
    case lang::APP_TYPE_BSM_DOTNET:
      p.PutString("korvex.version", "");
      p.PutString("framework.version", "");
      p.PutString("runtime.version", "");
      return;
    case lang::APP_TYPE_PHP:
    case lang::APP_TYPE_GO:
      p.PutString("korvex.version", AGENT_VERSION);
      break;
    default:
      p.PutString("korvex.version", envutil::Get("KORVEX_VERSION"));
      break;
  }
  p.PutString("korvex.agent_version", AGENT_VERSION);
  p.PutString("korvex.agent_buildno", BUILDNO);
}

}  // namespace

int NumCPU() {
  static const int count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
  }();
  return count;
}

std::shared_ptr<ParamPack> NewAgentBootInfo(const config::Config& conf) {
  auto p = std::make_shared<ParamPack>();
  auto& master = korvex::agent::secure::GetSecurityMaster();
  p->SetPCODE(master.PCODE());
  p->SetOID(master.OID());
  p->SetOKIND(conf.OKIND);
  p->SetONODE(conf.ONODE);
  p->SetTime(dateutil::Now());
  p->Id = AGENT_BOOT_ENV;

  PutVersions(*p, conf.AppType);
  p->PutString("korvex.home", config::GetKorvexHome());
  // Stored first: the start time is read back from the environment by whoever asks later.
  envutil::Set("korvex.starttime", std::to_string(dateutil::Now()));
  p->PutString("korvex.starttime", envutil::Get("korvex.starttime"));
  p->PutString("korvex.oname", master.ONAME());
  for (const char* name : {"korvex.name", "korvex.ip", "korvex.port", "korvex.hostname",
                           "korvex.type", "korvex.process"}) {
    p->PutString(name, envutil::Get(name));
  }
  p->PutString("korvex.pid", std::to_string(::getpid()));
  p->PutString("os.arch", "amd64");
  p->PutString("os.name", "linux");
  p->PutString("os.productname", "");
  p->PutString("os.buildnumber", "");
  p->PutString("os.cpucore", std::to_string(NumCPU()));
  p->PutString("os.cpuvendor", korvex::util::sys::GetCPUType().value_or(""));
  p->PutString("os.memory", std::to_string(korvex::util::sys::GetMemorySize().value_or(0)));
  return p;
}

void SendAgentInfoTo(const std::function<void(std::shared_ptr<ParamPack>)>& send) {
  auto conf = config::GetConfig();
  auto p = NewAgentBootInfo(*conf);
  logutil::Infoln("KX002", p->ToString(), " Agent boot info\n");

  namespace openstack = korvex::baselib::util::openstack;
  if (std::string address = config::getValue(kMetadataAddressKey); !address.empty()) {
    openstack::SetMetadataAddress(address);
  }
  if (openstack::IsKIC()) {
    envutil::Set("CLOUD_PLATFORM", "kic");
    p->PutString("CLOUD_PLATFORM", "kic");
  }
  send(p);
  korvex::agent::counter::CounterStaticAgentBootInfo.store(std::move(p));
}

void sendAgentInfo() {
  // Sent at once with the protection of encrypt_level; the pipeline stamps the identity again.
  SendAgentInfoTo([](std::shared_ptr<ParamPack> p) {
    korvex::agent::data::SendSecureFlush(std::move(p), true);
  });
}

bool ParentAlive(const std::string& pid) {
  int32_t n = 0;
  const auto r = std::from_chars(pid.data(), pid.data() + pid.size(), n);
  if (r.ec != std::errc() || r.ptr != pid.data() + pid.size()) {
    logutil::Println(
        "BootWithPythonNodeJS002", "parsing \"", pid,
        "\": ", r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return true;
  }
  return !korvex::util::sys::GetProcessInfoByPid(n).empty();
}

void WatchTargetPythonNodeJSProcess(std::string pid) {
  // Watches for the life of the process: never destroyed.
  auto* watch = new sync::LoopThread(
      [pid = std::move(pid)](sync::LoopThread& self) {
        bool alive = true;
        logutil::Guard("BootWithPythonNodeJS001", " Recover", [&] { alive = ParentAlive(pid); });
        if (!alive) {
          logutil::Println("BootWithPythonNodeJS003", "END PROCESS");
          std::fflush(nullptr);
          // Ends at once: the other threads keep running and must not see statics destroyed.
          std::_Exit(1);
        }
        (void)self.WaitMillis(kParentCheckMillis);
      },
      sync::LoopThread::Options::Guarded(logutil::GuardFailed("BootWithPythonNodeJS001")));
  watch->Start();
}

Services DefaultServices() {
  Services s;
  s.StartFowarder = [](int32_t port) {
    namespace fowarder = korvex::extension::fowarder;
    auto f = fowarder::NewTcpFowarder({fowarder::WithLogger(logutil::GetSharedLogger())});
    // Listen blocks for the life of the forwarder and logs its own failures. Never destroyed.
    auto* listen = new sync::OnceThread(
        [f, port](sync::LoopThread&) { (void)f->Listen(port); },
        sync::LoopThread::Options::Guarded(logutil::GuardFailed("KX130004", "Recover ")));
    listen->Start();
  };
  s.StartOTLPGrpcServer = [](int32_t port, bool gzip) {
    namespace otlp = korvex::extension::otlp;
    auto server = otlp::NewOTLPGrpcServer({otlp::WithServerPort(port),
                                           otlp::WithLogger(logutil::GetSharedLogger()),
                                           otlp::WithGzip(gzip)});
    server->Start();
    korvex::lang::conf::AddConfObserver("OTELGrpcServer", server);
  };
  s.StartProfileSender = [] {
    korvex::agent::trace::StartProfileSender();
    // The workers feed the statistics tables, whose timing sender runs from their first use.
    (void)korvex::agent::stat::GetInstanceTimingSender();
  };
  s.StartNet = &korvex::net::StartNet;
  s.StartUdp = &korvex::extension::udp::StartUdp;
  s.SendAgentInfo = &sendAgentInfo;
  s.InitControlHandler = &korvex::agent::control::InitControlHandler;
  s.StartCounterManager = &korvex::agent::counter::StartCounterManager;
  s.StartTagCounterManager = &korvex::agent::countertag::StartTagCounterManager;
  s.StartSelfPProf = [] { (void)korvex::agent::pprof::GetSlefPProf(); };
  s.InitNvidiaWatch = &korvex::thirdparty::nvidiasmi::InitNvidiaWatch;
  s.StartWatchLog = [] { (void)korvex::logsink::watch::GetInstance(); };
  s.WatchParent = [](const std::string& pid) { WatchTargetPythonNodeJSProcess(pid); };
  return s;
}

bool Starts::Start(const std::function<void()>& start) {
  std::lock_guard lock(mu_);
  if (!Open()) return false;
  start();
  return true;
}

bool Starts::Open() const {
  // A daemon's shutdown ends the threads of the services, without a stop: none starts either.
  return !closed_.load() && !config::GetConfig()->Shutdown;
}

void Starts::Close() { closed_.store(true); }

void Starts::WaitStarted() { std::lock_guard lock(mu_); }

void Boot(const config::Config& conf, const Services& services, Starts& starts) {
  logutil::Guard(
      "KX001", " Recover", [&] { Run(conf, services, starts); }, logutil::GuardStack::kWith);
}

void Boot(const config::Config& conf, const Services& services) {
  Starts open;
  Boot(conf, services, open);
}

void Boot() {
  logutil::Guard(
      "KX001", " Recover", [] { Run(*config::GetConfig(), DefaultServices(), ProcessStarts()); },
      logutil::GuardStack::kWith);
}

void Stop() {
  logutil::Guard(
      "KX001", " Recover",
      [] {
        // One deadline for every part that hands on what it holds; what each leaves is counted
        // where its losses are and said in the network's stop line.
        const int64_t by = korvex::net::StopDeadline();
        // The boot, if still under way (waiting for the collector), starts nothing more. The
        // applications' port first, so that it takes nothing new from the stop's beginning; its
        // start and stop exclude each other. What it held goes on to the profile workers.
        Starts& starts = ProcessStarts();
        starts.Close();
        korvex::net::NoteLeftAtStop(korvex::extension::udp::StopUdp(by));
        starts.WaitStarted();
        korvex::thirdparty::nvidiasmi::EndNvidiaWatch();
        // The OTLP receiver first, its calls answered UNAVAILABLE so that exporters send again;
        // then the transactions its workers and the intake ended, on their way to profiles.
        korvex::net::NoteLeftAtStop(korvex::extension::otlp::StopAtExit(by));
        korvex::net::NoteLeftAtStop(korvex::agent::trace::FinishProfiles(by));
        // The watcher's last packs go to the log-sink zip thread before it ends; the lines it
        // leaves unread are counted, since an agent started again follows each file from its end.
        if (auto* watch = korvex::logsink::watch::GetInstanceIfMade()) {
          korvex::net::NoteLeftAtStop(watch->Finish(by));
        }
        // Each zip thread hands what it holds to the send queue as it ends, before the network's
        // stop sends or counts what the queue holds. One that shutdown has ended is only joined.
        const auto end = [](auto* zip) {
          if (zip == nullptr) return;
          zip->Stop();
          zip->Join();
        };
        end(korvex::logsink::zip::GetInstanceIfMade());
        end(korvex::agent::trace::GetInstanceZipProfileThreadIfMade());
        end(korvex::agent::data::GetInstanceZipPackThreadIfMade());
        korvex::net::StopNet();
      },
      logutil::GuardStack::kWith);
}

void Shutdown() {
  logutil::Guard(
      "KX001", " Recover", [] { korvex::extension::udp::SealUdp(); }, logutil::GuardStack::kWith);
}

}  // namespace korvex::agent::boot
