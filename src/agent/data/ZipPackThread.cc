/*
 * Moves packs from producer threads through a bounded queue into compressed envelopes. The loop
 * takes packs into taken_, handleTaken appends them to batch_, and sendAndClear closes a batch
 * that is due or has waited through an idle take. The profile kind compresses on a helper and
 * collects the result in shipZipped; the other kind compresses on the loop's own thread. Both end
 * in ship, which stamps the envelope and hands it to the SendProfile hook. batch_mu_ guards the
 * batch between the loop and flush.
 */
#include "agent/data/ZipPackThread.h"

#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "agent/data/data.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/ansi/ansi.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/sync/StartedSingleton.h"
#include "lang/conf/conf.h"
#include "net/net.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::data {

namespace {
namespace pack = korvex::baselib::lang::pack;
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;
namespace sync = korvex::baselib::util::sync;
using korvex::agent::config::Config;

}  // namespace

// The send hooks hold the sink by reference, so it must outlive the thread. Configuration, Pcode
// and Oid are callables so that they are read at each use, not fixed at construction.
ZipPackThread::Hooks ZipPackThread::DefaultHooks(PackSink& sink) {
  Hooks h;
  h.Config = [] { return korvex::agent::config::GetConfig(); };
  h.Send = [&sink](PackPtr p) { sink.Send(std::move(p)); };
  h.SendProfile = [&sink](std::shared_ptr<pack::ZipPack> env) { sink.SendZip(std::move(env)); };
  h.Pcode = [] { return korvex::agent::secure::GetSecurityMaster().PCODE(); };
  h.Oid = [] { return korvex::agent::secure::GetSecurityMaster().OID(); };
  h.Info = [](const std::string& line) { logutil::Infoln(line); };
  return h;
}

// The queue size is read from the parameter before hooks_ is moved from it, so Queue has to be
// declared ahead of hooks_.
ZipPackThread::ZipPackThread(Hooks hooks, Kind kind)
    : Queue(hooks.Config()->ConfTrace.TraceZipQueueSize),
      hooks_(std::move(hooks)),
      kind_(kind),
      loop_(
          [this](sync::LoopThread& self) {
            taken_.clear();
            (void)Queue.TakeBatchTimeout(taken_, TAKE_BATCH, wait(*hooks_.Config()),
                                         [&self] { return self.Stopping(); });
            if (self.Stopping()) return;  // what was taken goes out at the exit
            handleTaken();
          },
          sync::LoopThread::Options{
              .Stop = [this] { return stopping(); },
              .Failed = logutil::GuardFailed("KX111"),
              .OnExit =
                  [this] {
                    if (kind_ == Kind::kProfile) {
                      logutil::Infoln("KX211-13", "Shutdown ZipProfileThread");
                    } else {
                      logutil::Infoln("KX211D-01", "Shutdown ZipPackThread");
                    }
                    finish();
                  },
          }) {
  // zip_ stays null for the other kind, and sendAndClear and shipZipped choose their path by that.
  // It is set before Start, so the loop never sees it change.
  if (kind_ == Kind::kProfile) {
    zip_ = std::make_unique<ParallelZip>(1, logutil::GuardFailed("KX111"), hooks_.Zip);
  }
  // The thread does its waiting inside the queue, so a wake of the loop has to be passed on there.
  loop_.OnWake([this] { Queue.Notify(); });
}

// The loop's callbacks use this object, so the thread must have ended before the members go. Stop
// comes first because Join alone would wait for a loop that nobody told to end.
ZipPackThread::~ZipPackThread() {
  Stop();
  Join();
}

// Put gets p without a move, so the pack is still here to be sent when the queue refuses it.
void ZipPackThread::Add(PackPtr p) {
  if (!p) return;
  if (Queue.Put(p)) return;
  // Refused when full: the pack goes out alone.
  noZipSent_.fetch_add(1);
  hooks_.Send(std::move(p));
}

void ZipPackThread::AddAll(std::span<PackPtr> packs) {
  // PutBatch stores from the front and returns how many it took: with 10 packs and 7 stored, the
  // last 3 are sent alone.
  const size_t stored = Queue.PutBatch(packs);
  // Refused when full: those packs go out alone.
  for (PackPtr& p : packs.subspan(stored)) {
    noZipSent_.fetch_add(1);
    hooks_.Send(std::move(p));
  }
}

// The wait value only chooses between one try and waiting for room. At zero or less a refused pack
// is dropped, where Add would send it alone.
void ZipPackThread::AddWait(PackPtr p, int64_t wait) {
  if (!p || Queue.Put(p) || wait <= 0) return;
  // Woken by the thread's take, or by its stop; a pack still refused then is dropped.
  (void)Queue.PutWait(std::move(p), [this] { return stopping(); });
}

// Starts nothing: it applies the currently configured size to the queue, which the constructor
// sized only once.
void ZipPackThread::Run() { Queue.SetCapacity(hooks_.Config()->ConfTrace.TraceZipQueueSize); }

// The wait for an empty queue comes before the lock, because handleTaken needs batch_mu_ to work
// the queue off. The final shipZipped waits for the envelope that sendAndClear has just given to
// the helper.
void ZipPackThread::flush() {
  (void)Queue.WaitEmpty([this] { return stopping(); });
  auto conf = hooks_.Config();
  std::lock_guard lock(batch_mu_);
  sendAndClear(*conf);
  shipZipped(true, *conf);
}

// taken_ is deliberately not cleared here: the loop returns on a stop with packs still in it.
// handleTaken sends only batches that are due when it has packs, so flush is needed for the
// remainder.
void ZipPackThread::finish() {
  Queue.Close();
  (void)Queue.TakeBatchTimeout(taken_, SIZE_MAX, 0, [] { return true; });
  handleTaken();
  flush();
}

void ZipPackThread::Start() {
  started_.store(true);
  loop_.Start();
}

// stop_ is set first, so whatever loop_.Stop wakes already finds stopping() true. This does not
// wait for the thread to end; Join does.
void ZipPackThread::Stop() {
  stop_.store(true);
  loop_.Stop();
}

// Shutdown in the configuration ends the thread just as Stop does, without anyone calling Stop.
bool ZipPackThread::stopping() const { return stop_.load() || hooks_.Config()->Shutdown; }

// This is how long a take may wait for packs. When it runs out with none, handleTaken sends the
// part-filled batch, so it also bounds how long a quiet queue holds one back.
int64_t ZipPackThread::wait(const Config& conf) const {
  return kind_ == Kind::kProfile ? conf.ConfTrace.TraceZipMaxWaitTime
                                 : conf.ConfTrace.TraceZipMaxWait2Time;
}

// One round of the loop without its stop check. taken_ has no lock of its own, so this must not
// run beside the started loop.
void ZipPackThread::Step(int64_t wait) {
  taken_.clear();
  (void)Queue.TakeBatchTimeout(taken_, TAKE_BATCH, wait, [] { return false; });
  handleTaken();
}

void ZipPackThread::handleTaken() {
  // One configuration serves the whole step, so its packs are judged by the same limits even if a
  // reload comes in between.
  auto conf = hooks_.Config();
  std::lock_guard lock(batch_mu_);
  if (taken_.empty()) {
    sendAndClear(*conf);
    shipZipped(true, *conf);
    return;
  }
  for (const PackPtr& p : taken_) {
    // A pack that fails to write is lost alone, counted in what it carried; the rest of the step
    // goes on.
    if (p && !logutil::Guard("KX111", " Recover", [&] { append(*p, *conf); })) {
      korvex::agent::counter::meter::GetInstanceMeterSelf().AddSendDropped(p->Carries(), 0);
    }
  }
  // Released here, on the thread that wrote them, rather than on the next step.
  taken_.clear();
  // Once no pack waits, the envelope being compressed leaves without waiting for more.
  shipZipped(Queue.Size() == 0, *conf);
}

// The pack that makes the batch due is already in it: with a limit of 1000 bytes and 900 held, a
// pack of 200 gives an envelope of 1100. The age limit is TraceZipMaxWaitTime for both kinds,
// unlike the take's wait.
void ZipPackThread::append(pack::Pack& p, const Config& conf) {
  const auto& trace = conf.ConfTrace;
  if (batch_.Append(p, trace.TraceZipMaxBufferSize, trace.TraceZipMaxWaitTime)) sendAndClear(conf);
}

// The caller holds batch_mu_. An empty batch returns early, so idle steps send no empty envelopes.
void ZipPackThread::sendAndClear(const Config& conf) {
  if (batch_.Empty()) return;
  if (zip_) {
    // One envelope at a time: once the one before has been sent, its plain storage holds the
    // next batch. While the helper is behind, this thread waits and the queue refuses packs,
    // which go out alone and are counted.
    shipZipped(true, conf);
    zip_->Put(batch_.Seal(dateutil::SystemNow(), std::move(room_)), conf.ConfTrace.TraceZipMinSize);
    // Leaves room_ with no capacity, so shipZipped accepts the next storage that comes back.
    room_ = {};
    return;
  }
  auto [env, plain_size, zip_failed] =
      batch_.Take(dateutil::SystemNow(), conf.ConfTrace.TraceZipMinSize, hooks_.Zip);
  ship(std::move(env), plain_size, zip_failed, conf);
}

// With wait set, this also waits for an envelope still being compressed; without it, only finished
// ones are collected.
void ZipPackThread::shipZipped(bool wait, const Config& conf) {
  if (!zip_) return;
  while (auto done = zip_->Take(wait)) {
    auto& [env, c] = *done;
    // An envelope left plain gives back no storage, and its capacity of 0 never replaces a kept
    // room.
    if (c.Room.capacity() > room_.capacity()) room_ = std::move(c.Room);
    // A failed envelope is lost alone.
    (void)logutil::Guard("KX111", " Recover",
                         [&] { ship(std::move(env), c.PlainSize, c.ZipFailed, conf); });
  }
}

void ZipPackThread::ship(std::shared_ptr<pack::ZipPack> env, size_t plain_size, bool zip_failed,
                         const Config& conf) {
  if (zip_failed) {
    logutil::Println("KX11111", "Error dozip ", "gzip failed, records sent plain");
  }
  // Logging has to come before the send below, which gives the envelope away.
  log(*env, plain_size, conf);

  env->Pcode = hooks_.Pcode();
  env->Oid = hooks_.Oid();
  env->Okind = conf.OKIND;
  env->Onode = conf.ONODE;
  hooks_.SendProfile(std::move(env));
}

// With a positive interval, envelopes are counted in zipSent_ and a line appears only once the
// interval has passed: after a line at 10000 with interval 5000, 15000 is still silent and 15001
// prints. The records and sizes describe only the envelope at hand.
void ZipPackThread::log(const pack::ZipPack& env, size_t plain_size, const Config& conf) {
  if (!conf.ConfTrace.DebugTraceZipEnabled) return;
  const int64_t interval = conf.ConfTrace.DebugTraceZipInterval;
  if (interval > 0) {
    zipSent_++;
    const int64_t now = dateutil::SystemNow();
    if (now <= lastLog_ + interval) return;
    lastLog_ = now;
  }
  const size_t sent = env.Records.size();
  if (kind_ == Kind::kPack) {
    hooks_.Info(
        ZipDebugText(zipSent_, env.RecordCount, plain_size, sent, Queue.Size(), noZipSent_.load()));
  } else if (interval > 0) {
    hooks_.Info(ProfileZipDebugText(zipSent_, env.RecordCount, plain_size, sent, Queue.Size(),
                                    noZipSent_.load()));
  } else {
    hooks_.Info(
        ProfileZipEnvelopeText(env.Status, env.RecordCount, plain_size, sent, Queue.Size()));
  }
  // zip_sent starts again after each line, while noZipSent_ keeps its running total.
  if (interval > 0) zipSent_ = 0;
}

std::string ZipDebugText(int64_t zipSent, int64_t records, size_t plainSize, size_t sentSize,
                         int64_t queued, int64_t noZipSent) {
  std::string text = "zip_sent=" + std::to_string(zipSent) + " records=" + std::to_string(records) +
                     " | " + std::to_string(plainSize) + "=>" + std::to_string(sentSize) +
                     " queue=" + std::to_string(queued);
  // The refused packs are named only when there are some; ProfileZipDebugText prints the field
  // even at 0.
  if (noZipSent > 0) text += " no_zip_sent=" + std::to_string(noZipSent);
  return "ZipPackTrhead " + korvex::baselib::util::ansi::Green(text);
}

std::string ProfileZipDebugText(int64_t zipSent, int64_t records, size_t plainSize, size_t sentSize,
                                int64_t queued, int64_t noZipSent) {
  return "PROFILE " +
         korvex::baselib::util::ansi::Green(
             "zip_sent=" + std::to_string(zipSent) + " records=" + std::to_string(records) + " | " +
             std::to_string(plainSize) + "=>" + std::to_string(sentSize) +
             " queue=" + std::to_string(queued) + " no_zip_sent=" + std::to_string(noZipSent));
}

// Status 1 with 300 records, 9000 bytes reduced to 800 and an empty queue gives " status= 1
// records= 300  |  9000 => 800  queue= 0". The line end is part of the coloured text.
std::string ProfileZipEnvelopeText(uint8_t status, int64_t records, size_t plainSize,
                                   size_t sentSize, int64_t queued) {
  // Each operand is joined by one blank and the line ends with a line end.
  const std::string inner = " status= " + std::to_string(status) +
                            "  records= " + std::to_string(records) + "  |  " +
                            std::to_string(plainSize) + " => " + std::to_string(sentSize) +
                            "  queue= " + std::to_string(queued) + "\n";
  return "PROFILE " + korvex::baselib::util::ansi::Green(inner);
}

ZipPackThread& GetInstanceZipPackThread() {
  return korvex::lang::conf::StartedObservedSingleton<ZipPackThread>("ZipPackThread", [] {
    return std::make_shared<ZipPackThread>(ZipPackThread::DefaultHooks());
  });
}

// Returns a pointer because there may be no thread yet, so callers have to check for null.
ZipPackThread* GetInstanceZipPackThreadIfMade() {
  return korvex::baselib::util::sync::StartedSingleton<ZipPackThread>::IfMade();
}

}  // namespace korvex::agent::data
