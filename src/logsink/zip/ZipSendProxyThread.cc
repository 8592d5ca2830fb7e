#include "logsink/zip/ZipSendProxyThread.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "agent/config/config.h"
#include "agent/data/data.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/ansi/ansi.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/sync/StartedSingleton.h"
#include "logsink/zip/PackPool.h"
#include "util/logutil/logutil.h"

namespace korvex::logsink::zip {

namespace {
namespace pack = korvex::baselib::lang::pack;
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;
using korvex::agent::config::Config;

// max_buffer_size, within half the send queue's byte bound: an envelope goes into a queue that
// holds others, and its last pack (a watched line is at most 64 KiB) keeps it within the bound.
int64_t BatchBytes(const Config& conf) {
  const int64_t most = conf.ConfLogSink.MaxBufferSize;
  const int64_t bound = conf.NetSendQueueMaxBytes;
  return bound > 0 ? std::min<int64_t>(most, bound / 2) : most;
}

}  // namespace

ZipSendProxyThread::Hooks ZipSendProxyThread::DefaultHooks() {
  Hooks h;
  h.Config = [] { return korvex::agent::config::GetConfig(); };
  h.Offer = [](const std::shared_ptr<pack::ZipPack>& env, int64_t wait,
               const std::function<bool()>& stop) {
    return korvex::agent::data::Offer(env, false, wait, stop);
  };
  h.Send = [](std::shared_ptr<pack::ZipPack> env) { korvex::agent::data::Send(std::move(env)); };
  h.Info = [](const std::string& line) { logutil::Infoln(line); };
  return h;
}

ZipSendProxyThread::ZipSendProxyThread(Hooks hooks)
    : QueueWorker(
          {.Capacity = hooks.Config()->ConfLogSink.LogSinkQueueSize,
           .TakeMost = TAKE_BATCH,
           .TakeSpinMicros = TAKE_SPIN_MICROS,
           .Loop = {.Stop = [this] { return hooks_.Config()->Shutdown; },
                    .Failed = logutil::GuardFailed("KX-LOGS-100"),
                    .OnExit =
                        [this] {
                          logutil::Infoln("KX211-20", "Shutdown ZipSendProxyThread");
                          finish();
                        }}},
          [this] {
            if (wait_ < 0) wait_ = hooks_.Config()->ConfLogSink.MaxWaitTime;
            return wait_;
          },
          [this](std::vector<PackPtr>& taken, int64_t) { work(taken); }),
      hooks_(std::move(hooks)),
      zip_(ZIP_HELPERS, logutil::GuardFailed("KX-LOGS-103")) {}

ZipSendProxyThread::~ZipSendProxyThread() {
  Stop();
  Join();
}

void ZipSendProxyThread::work(std::vector<PackPtr>& taken) {
  auto conf = hooks_.Config();
  if (taken.empty()) {
    sendAndClear(*conf);
    ship(true);
    return;
  }
  for (auto p = taken.begin(); p != taken.end(); ++p) {
    if (held_) {
      // Stopped with an envelope the send queue had no room for: the rest goes after it.
      rest_.insert(rest_.end(), std::make_move_iterator(p), std::make_move_iterator(taken.end()));
      break;
    }
    if (*p) (void)logutil::Guard("KX-LOGS-101", "Recover Append ", [&] { append(**p, *conf); });
  }
  // Written: the packs serve the readers' next lines.
  GetPackPool().Give(taken);
  // While packs wait, the helpers compress what was sealed as this thread writes them; once none
  // waits, what was sealed leaves without waiting for more.
  ship(Queue.Size() == 0);
}

void ZipSendProxyThread::append(pack::LogSinkPack& p, const Config& conf) {
  if (batch_.Append(p, BatchBytes(conf), conf.ConfLogSink.MaxWaitTime)) sendAndClear(conf);
}

void ZipSendProxyThread::sendAndClear(const Config& conf) {
  if (batch_.Empty() || held_) return;
  zip_.Put(batch_.Seal(dateutil::SystemNow(), std::move(room_)),
           conf.ConfLogSink.LogSinkZipMinSize);
  room_ = {};
  ship(false);
}

void ZipSendProxyThread::ship(bool wait) {
  while (!held_) {
    auto done = zip_.Take(wait || zip_.Pending() > PENDING_MOST);
    if (!done) return;
    auto& [env, c] = *done;
    if (c.Room.capacity() > room_.capacity()) room_ = std::move(c.Room);
    if (c.ZipFailed) {
      logutil::Println("KX-LOGS-103", "Compress Error ", "gzip failed, records sent plain");
    }
    if (hooks_.Config()->ConfLogSink.DebugLogSinkZipEnabled) {
      hooks_.Info(ZipDebugText(env->Status, env->RecordCount, c.PlainSize, env->Records.size()));
    }
    held_ = std::move(env);
    deliver();
  }
}

void ZipSendProxyThread::deliver() {
  if (!held_) return;
  if (ending_) {
    hooks_.Send(std::move(held_));
    held_.reset();
    return;
  }
  const std::function<bool()> stop = [this] { return Stopping(); };
  while (!hooks_.Offer(held_, ROOM_WAIT_MILLIS, stop)) {
    if (Stopping()) return;  // the exit action sends it
  }
  held_.reset();
}

void ZipSendProxyThread::finish() {
  ending_ = true;
  deliver();
  ship(true);
  std::vector<PackPtr> left = std::move(rest_);
  TakeLeft(left);
  if (!left.empty()) work(left);
  sendAndClear(*hooks_.Config());
  ship(true);
}

std::string ZipDebugText(uint8_t status, int64_t records, size_t plainSize, size_t sentSize) {
  // Each operand is joined by one blank and each line ends with a line end.
  const std::string inner = "Zip status= " + std::to_string(status) +
                            "  records= " + std::to_string(records) + "  |  " +
                            std::to_string(plainSize) + " => " + std::to_string(sentSize) + "\n";
  return "LogSink  " + korvex::baselib::util::ansi::Green(inner) + "\n";
}

ZipSendProxyThread& GetInstance() {
  return *korvex::baselib::util::sync::StartedSingleton<ZipSendProxyThread>::Get(
      [] { return std::make_shared<ZipSendProxyThread>(ZipSendProxyThread::DefaultHooks()); });
}

ZipSendProxyThread* GetInstanceIfMade() {
  return korvex::baselib::util::sync::StartedSingleton<ZipSendProxyThread>::IfMade();
}

}  // namespace korvex::logsink::zip
