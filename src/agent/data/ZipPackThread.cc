#include "agent/data/ZipPackThread.h"

#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "agent/data/data.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/ansi/ansi.h"
#include "baselib/util/dateutil/dateutil.h"
#include "lang/conf/conf.h"
#include "net/net.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::data {

namespace {
namespace pack = korvex::baselib::lang::pack;
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;
using korvex::agent::config::Config;
using korvex::baselib::util::sync::LoopThread;

// How long flush waits between looks at the queue.
constexpr int64_t FLUSH_STEP = 10;

}  // namespace

ZipPackThread::Hooks ZipPackThread::DefaultHooks() {
  Hooks h;
  h.Config = [] { return korvex::agent::config::GetConfig(); };
  h.Send = [](PackPtr p) { data::Send(std::move(p)); };
  h.SendProfile = [](std::shared_ptr<pack::ZipPack> env) {
    korvex::net::SendProfile(korvex::net::NET_NORMAL, std::move(env), false);
  };
  h.Pcode = [] { return korvex::agent::secure::GetSecurityMaster().PCODE(); };
  h.Oid = [] { return korvex::agent::secure::GetSecurityMaster().OID(); };
  h.Info = [](const std::string& line) { logutil::Infoln(line); };
  return h;
}

ZipPackThread::ZipPackThread(Hooks hooks)
    : Queue(hooks.Config()->ConfTrace.TraceZipQueueSize),
      hooks_(std::move(hooks)),
      thread_(
          [this](LoopThread&) {
            (void)logutil::Guard("KX111",
                                 [this] { Step(hooks_.Config()->ConfTrace.TraceZipMaxWait2Time); });
          },
          {.Stop = [this] { return hooks_.Config()->Shutdown; },
           .Failed = logutil::GuardFailed("KX111"),
           .OnExit =
               [this] {
                 // What waits in the queue or the batch is not sent.
                 logutil::Infoln("KX211D-01", "Shutdown ZipPackThread");
                 running_.store(false);
               }}) {
  thread_.OnWake([this] { Queue.Notify(); });
}

ZipPackThread::~ZipPackThread() {
  thread_.Stop();
  thread_.Join();
}

void ZipPackThread::Add(PackPtr p) {
  if (!p) return;
  if (Queue.Put(p)) return;
  // Refused when full: the pack goes out alone.
  noZipSent_.fetch_add(1);
  hooks_.Send(std::move(p));
}

void ZipPackThread::AddWait(PackPtr p, int64_t wait) {
  if (!p) return;
  while (!Queue.Put(p)) {
    if (wait <= 0 || stopping()) return;  // dropped
    dateutil::SleepMillis(wait);
  }
}

void ZipPackThread::Run() { Queue.SetCapacity(hooks_.Config()->ConfTrace.TraceZipQueueSize); }

void ZipPackThread::flush() {
  while (Queue.Size() > 0 && !stopping()) dateutil::SleepMillis(FLUSH_STEP);
  auto conf = hooks_.Config();
  std::lock_guard lock(batch_mu_);
  sendAndClear(*conf);
}

void ZipPackThread::Start() {
  running_.store(true);
  thread_.Start();
}

void ZipPackThread::Step(int64_t wait) {
  PackPtr p = Queue.TakeTimeout(wait, [this] { return stopping(); });
  auto conf = hooks_.Config();
  std::lock_guard lock(batch_mu_);
  if (!p) {
    sendAndClear(*conf);
    return;
  }
  append(*p, *conf);
}

void ZipPackThread::append(pack::Pack& p, const Config& conf) {
  const auto& trace = conf.ConfTrace;
  if (batch_.Append(p, trace.TraceZipMaxBufferSize, trace.TraceZipMaxWaitTime)) sendAndClear(conf);
}

void ZipPackThread::sendAndClear(const Config& conf) {
  if (batch_.Empty()) return;
  auto [env, plain_size, zip_failed] =
      batch_.Take(dateutil::SystemNow(), conf.ConfTrace.TraceZipMinSize);
  if (zip_failed) {
    logutil::Println("KX11111", "Error dozip ", "gzip failed, records sent plain");
  }
  log(*env, plain_size, conf);

  env->Pcode = hooks_.Pcode();
  env->Oid = hooks_.Oid();
  env->Okind = conf.OKIND;
  env->Onode = conf.ONODE;
  hooks_.SendProfile(std::move(env));
}

void ZipPackThread::log(const pack::ZipPack& env, size_t plain_size, const Config& conf) {
  if (!conf.ConfTrace.DebugTraceZipEnabled) return;
  const int64_t interval = conf.ConfTrace.DebugTraceZipInterval;
  if (interval > 0) {
    zipSent_++;
    const int64_t now = dateutil::SystemNow();
    if (now <= lastLog_ + interval) return;
    lastLog_ = now;
  }
  hooks_.Info(ZipDebugText(zipSent_, env.RecordCount, plain_size, env.Records.size(), Queue.Size(),
                           noZipSent_.load()));
  if (interval > 0) zipSent_ = 0;
}

std::string ZipDebugText(int64_t zipSent, int64_t records, size_t plainSize, size_t sentSize,
                         int64_t queued, int64_t noZipSent) {
  std::string text = "zip_sent=" + std::to_string(zipSent) + " records=" + std::to_string(records) +
                     " | " + std::to_string(plainSize) + "=>" + std::to_string(sentSize) +
                     " queue=" + std::to_string(queued);
  if (noZipSent > 0) text += " no_zip_sent=" + std::to_string(noZipSent);
  return "ZipPackTrhead " + korvex::baselib::util::ansi::Green(text);
}

ZipPackThread& GetInstanceZipPackThread() {
  static std::mutex mu;
  // Never released: the thread and the observer registry outlive every caller.
  static auto* instance = new std::shared_ptr<ZipPackThread>();
  std::lock_guard lock(mu);
  if (!*instance) {
    *instance = std::make_shared<ZipPackThread>(ZipPackThread::DefaultHooks());
    korvex::lang::conf::AddConfObserver("ZipPackThread", *instance);
    (*instance)->Start();
  }
  return **instance;
}

}  // namespace korvex::agent::data
