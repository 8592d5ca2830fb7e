#include "logsink/zip/ZipSendProxyThread.h"

#include <exception>
#include <mutex>
#include <utility>

#include "agent/config/config.h"
#include "agent/data/data.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/ansi/ansi.h"
#include "baselib/util/dateutil/dateutil.h"
#include "logsink/zip/PackPool.h"
#include "util/logutil/logutil.h"

namespace korvex::logsink::zip {

namespace {
namespace pack = korvex::baselib::lang::pack;
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;
using korvex::agent::config::Config;
using korvex::baselib::util::sync::LoopThread;

}  // namespace

ZipSendProxyThread::Hooks ZipSendProxyThread::DefaultHooks() {
  Hooks h;
  h.Config = [] { return korvex::agent::config::GetConfig(); };
  h.Send = [](std::shared_ptr<pack::ZipPack> env) { korvex::agent::data::Send(std::move(env)); };
  h.Info = [](const std::string& line) { logutil::Infoln(line); };
  return h;
}

ZipSendProxyThread::ZipSendProxyThread(Hooks hooks)
    : Queue(hooks.Config()->ConfLogSink.LogSinkQueueSize),
      hooks_(std::move(hooks)),
      thread_(
          [this](LoopThread&) {
            (void)logutil::Guard("KX-LOGS-100", [this] { Step(wait_.load()); });
          },
          {.Stop = [this] { return hooks_.Config()->Shutdown; },
           .Failed = logutil::GuardFailed("KX-LOGS-100"),
           .OnExit =
               [this] {
                 // What waits in the queue or the batch is not sent.
                 logutil::Infoln("KX211-20", "Shutdown ZipSendProxyThread");
                 running_.store(false);
               }}) {
  // A capacity of 0 or less would leave the queue unbounded.
  if (Queue.GetCapacity() <= 0) Queue.SetCapacity(DEFAULT_LOGSINK_QUEUE_SIZE);
  Queue.SetTakeSpin(TAKE_SPIN_MICROS);
  thread_.OnWake([this] { Queue.Notify(); });
}

ZipSendProxyThread::~ZipSendProxyThread() {
  thread_.Stop();
  thread_.Join();
}

void ZipSendProxyThread::Start() {
  wait_.store(hooks_.Config()->ConfLogSink.MaxWaitTime);
  running_.store(true);
  thread_.Start();
}

void ZipSendProxyThread::Step(int64_t wait) {
  taken_.clear();
  (void)Queue.TakeBatchTimeout(taken_, TAKE_BATCH, wait, [this] { return thread_.Stopping(); });
  auto conf = hooks_.Config();
  if (taken_.empty()) {
    sendAndClear(*conf);
    return;
  }
  for (const PackPtr& p : taken_) {
    if (p) (void)logutil::Guard("KX-LOGS-101", "Recover Append ", [&] { append(*p, *conf); });
  }
  // Written: the packs serve the readers' next lines.
  GetPackPool().Give(taken_);
}

void ZipSendProxyThread::append(pack::LogSinkPack& p, const Config& conf) {
  const auto& ls = conf.ConfLogSink;
  if (batch_.Append(p, ls.MaxBufferSize, ls.MaxWaitTime)) sendAndClear(conf);
}

void ZipSendProxyThread::sendAndClear(const Config& conf) {
  if (batch_.Empty()) return;
  auto [env, plain_size, zip_failed] =
      batch_.Take(dateutil::SystemNow(), conf.ConfLogSink.LogSinkZipMinSize);
  if (zip_failed) {
    logutil::Println("KX-LOGS-103", "Compress Error ", "gzip failed, records sent plain");
  }
  if (conf.ConfLogSink.DebugLogSinkZipEnabled) {
    hooks_.Info(ZipDebugText(env->Status, env->RecordCount, plain_size, env->Records.size()));
  }
  hooks_.Send(std::move(env));
}

std::string ZipDebugText(uint8_t status, int64_t records, size_t plainSize, size_t sentSize) {
  // Each operand is joined by one blank and each line ends with a line end.
  const std::string inner = "Zip status= " + std::to_string(status) +
                            "  records= " + std::to_string(records) + "  |  " +
                            std::to_string(plainSize) + " => " + std::to_string(sentSize) + "\n";
  return "LogSink  " + korvex::baselib::util::ansi::Green(inner) + "\n";
}

ZipSendProxyThread& GetInstance() {
  static std::mutex mu;
  // Never released: the thread outlives every caller.
  static ZipSendProxyThread* instance = nullptr;
  std::lock_guard lock(mu);
  if (instance == nullptr) {
    instance = new ZipSendProxyThread(ZipSendProxyThread::DefaultHooks());
    instance->Start();
  }
  return *instance;
}

}  // namespace korvex::logsink::zip
