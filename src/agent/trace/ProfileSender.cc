#include "agent/trace/ProfileSender.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "agent/stat/MtraceKEY.h"
#include "agent/stat/StatGeneral.h"
#include "agent/stat/StatRemoteIp.h"
#include "agent/stat/StatTranx.h"
#include "agent/stat/stat.h"
#include "agent/trace/SqlLiteralCaches.h"
#include "agent/trace/SqlTextReset.h"
#include "agent/trace/StepPool.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/ZipProfileThread.h"
#include "agent/trace/internal.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/step/step.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/queue/queue.h"
#include "baselib/util/stringutil/stringutil.h"
#include "baselib/util/sync/LoopThread.h"
#include "error/Error.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

namespace {
namespace pack = korvex::baselib::lang::pack;
namespace stat = korvex::agent::stat;
namespace sync = korvex::baselib::util::sync;
using korvex::agent::config::Config;
using korvex::baselib::util::hash::HashStr;

std::mutex queue_mu;
std::atomic<ProfileQueue*> queue{nullptr};       // made once under queue_mu, never destroyed
std::vector<sync::LoopThread*> profile_workers;  // guarded by queue_mu; never destroyed
// The batch that holds this thread's ended contexts back, if any.
thread_local ProfileBatch* batch = nullptr;

// One worker works at a time, its wait for the next contexts included.
std::mutex trace_main_lock;
// Ended contexts a worker step takes at once.
constexpr size_t kTakeBatch = 64;
// Set during this thread's worker step: SendProfile holds the profiles for the zip thread here,
// and the step hands them over together.
thread_local std::vector<ZipProfileThread::PackPtr>* zip_held = nullptr;

// Referer statistics key per stat_referer_format; the referer hash itself for other formats.
int32_t RefererKey(const TraceContext& c, int32_t format, data::PackSink& sink) {
  if (format < 1 || format > 3 || !c.RefererURL) return c.Referer;
  const auto& u = *c.RefererURL;
  std::string text;
  if (format != 3) {
    if (!u.Protocol.empty()) text = u.Protocol + "://";
    text += u.Host;
  }
  if (format == 2 && !u.RawPort.empty()) text += ":" + u.RawPort;
  if (format != 1) text += u.Path;
  const int32_t key = HashStr(text);
  sink.SendHashText(pack::TEXT_REFERER, key, text);
  return key;
}

void FeedStatistics(TraceContext& c, pack::ProfilePack& p, const Config& conf,
                    data::PackSink& sink) {
  auto& r = p.Transaction;
  if (c.RemoteIp != 0) stat::GetInstanceStatRemoteIp().IncRemoteIp(c.RemoteIp);
  if (c.UserAgent != 0) stat::GetInstanceStatUserAgent().IncUserAgent(c.UserAgent);
  if (conf.ConfStat.StatIPURLEnabled && c.RemoteIp != 0) {
    stat::GetInstanceStatRemoteIPURL().Add(c.RemoteIp, c.ServiceHash, r.Elapsed,
                                           r.ErrorLevel >= 20);
  }
  const bool failed = c.Error != 0;
  if (!c.Login.empty()) {
    r.Login = HashStr(c.Login);
    sink.SendHashText(pack::TEXT_LOGIN, r.Login, c.Login);
    if (conf.ConfStat.StatLoginEnabled) {
      stat::GetInstanceStatTranxLogin().Add(r.Login, c.ServiceHash, r.Elapsed, failed);
    }
  }
  if (conf.ConfStat.StatDomainEnabled && c.HttpHostHash != 0) {
    stat::GetInstanceStatTranxDomain().Add(c.HttpHostHash, c.ServiceHash, r.Elapsed, failed);
  }
  if (conf.ConfStat.StatRefererEnabled && c.Referer != 0) {
    const int32_t key = RefererKey(c, conf.ConfStat.StatRefererFormat, sink);
    stat::GetInstanceStatTranxReferer().Add(key, c.ServiceHash, r.Elapsed, failed);
  }
  if (conf.ConfStat.StatMtraceEnabled && c.McallerPcode != 0) {
    stat::MtraceKEY key(c.McallerPcode, c.McallerOkind, 0, 0, c.ServiceHash);
    r.McallerPcode = c.McallerPcode;
    if (!c.McallerSpec.empty()) {
      key.CallerSpec = r.McallerSpec = HashStr(c.McallerSpec);
      sink.SendHashText(pack::TEXT_MTRACE_SPEC, key.CallerSpec, c.McallerSpec);
    }
    if (!c.McallerUrl.empty()) key.CallerUrl = r.McallerUrl = c.McallerUrlHash;
    stat::GetInstanceStatTranxMtCaller().Add(key, r.Elapsed, failed);
  }
}

// A profile pack whose record and step block were written by the worker that made them, while
// they were in its cache: the zip thread only copies the bytes, and the record's maps and texts
// are freed on the thread that allocated them. The header stays live, as a sender stamps its
// identity on a pack the zip queue refused. A body of up to kInline bytes is held in the pack
// itself, whose block comes back through the pool: the zip thread that lets the pack go had
// freed a separate buffer of the worker's for every profile, into the worker's arena.
class WrittenProfile final : public pack::AbstractPack {
 public:
  static constexpr size_t kInline = 1024;

  WrittenProfile(const pack::ProfilePack& p, std::span<const uint8_t> body) {
    Pcode = p.Pcode;
    Oid = p.Oid;
    Okind = p.Okind;
    Onode = p.Onode;
    Time = p.Time;
    if (body.size() <= kInline) {
      std::memcpy(inline_, body.data(), body.size());
      inline_size_ = body.size();
    } else {
      body_.assign(body.begin(), body.end());
    }
  }
  int16_t GetPackType() const override { return pack::PACK_PROFILE; }
  void Write(korvex::baselib::io::DataOutputX& out) override {
    AbstractPack::Write(out);
    if (body_.empty()) {
      out.WriteBytes(std::span<const uint8_t>(inline_, inline_size_));
    } else {
      out.WriteBytes(body_);
    }
  }
  void Read(korvex::baselib::io::DataInputX&) override {
    throw korvex::Error("a written profile is read as a profile pack");
  }

 private:
  // The record's form, then the step block as a blob: here, or in body_ when longer.
  std::vector<uint8_t> body_;
  size_t inline_size_ = 0;
  uint8_t inline_[kInline];
};

}  // namespace

std::shared_ptr<pack::Pack> WriteProfile(const pack::ProfilePack& p, const StepList& steps) {
  // The step block's room is kept for the next profile, unless a rare large one grew it.
  constexpr size_t kKeptRoom = 64u << 10;
  thread_local std::vector<uint8_t> room;
  korvex::baselib::io::DataOutputX block(std::move(room));
  korvex::baselib::lang::step::WriteSteps(block, steps);
  const std::vector<uint8_t>& steps_written = block.ToByteArray();
  thread_local std::vector<uint8_t> body_room;
  korvex::baselib::io::DataOutputX body(std::move(body_room));
  // The record takes a few hundred bytes.
  body.Reserve(steps_written.size() + 512);
  pack::ProfilePack::WriteBody(body, p.Transaction, steps_written);
  // The zip thread lets it go: its block comes back through the pool, not the worker's arena.
  auto w = internal::MakePooled<WrittenProfile>(p, std::span<const uint8_t>(body.ToByteArray()));
  if (body.ToByteArray().capacity() <= kKeptRoom) body_room = body.TakeByteArray();
  if (steps_written.capacity() <= kKeptRoom) room = block.TakeByteArray();
  return w;
}

namespace {

void ProcessOne(std::shared_ptr<TraceContext> ctx, data::PackSink& sink, const Config& conf) {
  if (!ctx->IsStaticContents) {
    auto p = MakeProfilePack(*ctx, conf);
    (void)korvex::util::logutil::Guard("KX552", " Recover ",
                                       [&] { (void)SendProfile(*ctx, std::move(p), sink, conf); });
  }
  CloseTraceContext(std::move(ctx));
}

}  // namespace

ProfileQueue& GetProfileQueue() {
  if (ProfileQueue* q = queue.load(std::memory_order_acquire)) return *q;
  std::lock_guard lock(queue_mu);
  if (queue.load(std::memory_order_relaxed) == nullptr) {
    const auto conf = korvex::agent::config::GetConfig();
    auto* q = new ProfileQueue(conf->QueueProfileSize);
    q->Overflowed = [](std::shared_ptr<TraceContext> old) {
      auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
      meter.AddProfileDropped(1);
      // Always written, under the log's cool-down: a transaction lost here shows nowhere else.
      korvex::util::logutil::Println("KX550-01", "Profile Queue overflowed",
                                     ", dropped=", meter.ProfileDropped());
      // The oldest ended transaction is lost; its context goes back to the pool.
      CloseTraceContext(std::move(old));
    };
    queue.store(q, std::memory_order_release);
  }
  return *queue.load(std::memory_order_relaxed);
}

bool HasProfileQueue() { return queue.load(std::memory_order_acquire) != nullptr; }

void PutProfileQueue(std::shared_ptr<TraceContext> ctx) {
  if (batch != nullptr) {
    batch->held_.push_back(std::move(ctx));
    if (batch->held_.size() >= ProfileBatch::kMax) batch->Flush();
    return;
  }
  ProfileQueue* q = queue.load(std::memory_order_acquire);
  if (q == nullptr) {
    CloseTraceContext(std::move(ctx));
    return;
  }
  (void)q->PutForce(std::move(ctx));  // the oldest is dropped when full
}

ProfileBatch::ProfileBatch() {
  if (batch != nullptr) return;
  batch = this;
  owner_ = true;
  held_.reserve(kMax);
}

ProfileBatch::~ProfileBatch() {
  if (!owner_) return;
  batch = nullptr;
  Flush();
}

void ProfileBatch::Flush() {
  if (held_.empty()) return;
  ProfileQueue* q = queue.load(std::memory_order_acquire);
  if (q == nullptr) {
    for (auto& ctx : held_) CloseTraceContext(std::move(ctx));
  } else {
    (void)q->PutForceAll(held_);  // the oldest are dropped when full
  }
  held_.clear();
}

int64_t ProfileQueueDropped() {
  return korvex::agent::counter::meter::GetInstanceMeterSelf().ProfileDropped();
}

std::shared_ptr<pack::ProfilePack> MakeProfilePack(TraceContext& c) {
  return MakeProfilePack(c, *korvex::agent::config::GetConfig());
}

std::shared_ptr<pack::ProfilePack> MakeProfilePack(TraceContext& c, const Config& conf) {
  auto p = std::make_shared<pack::ProfilePack>();
  auto& r = p->Transaction;
  internal::FillTxRecord(c, r);
  if (conf.ConfTrace.TxTextTxnameEnabled && c.ServiceURL) r.TxName = c.ServiceURL->Path;
  if (conf.ConfTrace.TxTextErrorEnabled && c.Thr) {
    r.ErrorClass = c.Thr->ErrorClassName;
    const auto len = static_cast<size_t>(conf.ConfTrace.TxTextErrorLength);
    const std::string& msg = c.Thr->ErrorMessage;
    if (!msg.empty()) r.ErrorMessage = korvex::baselib::util::stringutil::CutUtf8(msg, len);
  }
  if (r.ErrorLevel < 20) {
    r.Apdex = r.Elapsed <= conf.ApdexTime ? 2 : r.Elapsed <= conf.ApdexTime4T ? 1 : 0;
  }
  p->Time = r.EndTime;
  return p;
}

bool SendProfile(TraceContext& c, std::shared_ptr<pack::ProfilePack> p, data::PackSink& sink) {
  return SendProfile(c, std::move(p), sink, *korvex::agent::config::GetConfig());
}

bool SendProfile(TraceContext& c, std::shared_ptr<pack::ProfilePack> p, data::PackSink& sink,
                 const Config& conf) {
  FeedStatistics(c, *p, conf, sink);
  auto& r = p->Transaction;
  bool send = true;
  (void)stat::GetInstanceStatTranx().AddTransaction(r, c.RsCount, c.RsTime, [&](bool profiled) {
    if (!profiled || c.ProfileActive != 0) return send = true;
    send = !(r.Elapsed < conf.ProfileBasetime && r.Error == 0 && c.Mtid == 0);
    return send;
  });
  if (r.Elapsed < 0) r.Elapsed = 0;
  if (!send) return false;
  const StepList steps = c.Profile->GetSteps();
  r.StepSplitCount = c.Profile->GetSplitCount();
  r.Active = c.ProfileActive > 0;
  if (conf.ConfTrace.TraceZipEnabled) {
    ZipProfileThread::PackPtr w = WriteProfile(*p, steps);
    // Freed on this thread, which allocated it, rather than on the zip thread.
    p.reset();
    if (zip_held != nullptr) {
      zip_held->push_back(std::move(w));
    } else {
      GetInstanceZipProfileThread().Add(std::move(w));
    }
  } else {
    p->SetProfile(steps);
    sink.SendProfile(std::move(p));
  }
  return true;
}

bool ProcessProfileQueue(int64_t waitMs, data::PackSink& sink) {
  std::lock_guard lock(trace_main_lock);
  ProfileQueue& q = GetProfileQueue();
  const auto conf = korvex::agent::config::GetConfig();
  if (conf->QueueLogEnabled)
    korvex::util::logutil::Println("KX551-02", "Profile Queue len=", q.Size());
  if (q.Size() == q.GetCapacity())
    korvex::util::logutil::Println("K551-03", "Profile Queue Full", q.Size());
  thread_local std::vector<std::shared_ptr<TraceContext>> taken;
  taken.clear();
  // A worker's wait ends with the stop, which closes the queue (FinishProfiles).
  (void)q.TakeBatchTimeout(taken, kTakeBatch, waitMs, [] { return false; });
  if (taken.empty()) return false;
  // The batch's snapshot, read after the wait.
  const auto batch_conf = korvex::agent::config::GetConfig();
  // One lock take and one wake-up of the zip thread for the profiles of the whole batch.
  thread_local std::vector<ZipProfileThread::PackPtr> zipped;
  zip_held = &zipped;
  // Each context was written last on the processing thread's core, and this one reads and then
  // clears it: the contexts two ahead are fetched for writing, and the extra fields and the
  // collector of the next one (their pointers fetched the step before), instead of one miss
  // after another.
  namespace queue = korvex::baselib::util::queue;
  const auto fetch = [&](size_t k) {
    if (k < taken.size()) queue::PrefetchForWrite(taken[k].get(), sizeof(TraceContext));
  };
  fetch(0);
  fetch(1);
  for (size_t k = 0; k < taken.size(); k++) {
    fetch(k + 2);
    if (k + 1 < taken.size()) {
      const TraceContext& next = *taken[k + 1];
      if (next.Fields) queue::PrefetchForWrite(next.Fields.get(), 64);
      if (next.Profile) queue::PrefetchForWrite(next.Profile.get(), 128);
    }
    // A failure loses its own transaction only; the others of the batch go on.
    (void)korvex::util::logutil::Guard(
        "KX551", " Recover ", [&] { ProcessOne(std::move(taken[k]), sink, *batch_conf); },
        korvex::util::logutil::GuardStack::kWith);
  }
  zip_held = nullptr;
  taken.clear();
  if (!zipped.empty()) GetInstanceZipProfileThread().AddAll(zipped);
  zipped.clear();
  return true;
}

void StartProfileSender() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto conf = korvex::agent::config::GetConfig();
    ProfileQueue& q = GetProfileQueue();
    if (conf->QueueLogEnabled) {
      korvex::util::logutil::Println("KX550-02", "Profile Queue=", q.GetCapacity());
      korvex::util::logutil::Println(
          "KX550-03", "Profile Queue thread count=", conf->QueueProfileProcessThreadCount);
    }
    const int32_t workers = std::max<int32_t>(1, conf->QueueProfileProcessThreadCount);
    for (int32_t i = 0; i < workers; ++i) {
      // Only the stop ends them, not shutdown=true: ended before it, they would leave the
      // transactions the application socket still hands on to fill the queue, and the oldest
      // would be dropped, while the stop hands them on within its deadline.
      sync::LoopThread::Options options;
      options.Failed = korvex::util::logutil::GuardFailed("KX551", " Recover ",
                                                          korvex::util::logutil::GuardStack::kWith);
      // What the queue still holds is the stop's (FinishProfiles).
      options.OnExit = [] {
        korvex::util::logutil::Infoln("KX211-11", "Shutdown TraceMain");
        GetTraceContextManager().Clear();
      };
      // Never destroyed: the workers run until the stop.
      auto* t = new sync::LoopThread(
          [](sync::LoopThread&) { (void)ProcessProfileQueue(5000, TraceSink()); },
          std::move(options));
      t->OnWake([] { GetProfileQueue().Notify(); });
      {
        std::lock_guard lock(queue_mu);
        profile_workers.push_back(t);
      }
      t->Start();
    }
    StartSqlTextReset();
  });
}

pack::Contents FinishProfiles(int64_t by) {
  if (!HasProfileQueue()) return {};
  std::vector<sync::LoopThread*> stopped;
  {
    std::lock_guard lock(queue_mu);
    stopped = profile_workers;
  }
  for (sync::LoopThread* w : stopped) w->Stop();
  ProfileQueue& q = GetProfileQueue();
  // Ends a worker's wait; a transaction that ends from now on is refused and counted.
  q.Close();
  for (sync::LoopThread* w : stopped) w->Join();
  while (korvex::baselib::util::dateutil::SystemNow() < by && ProcessProfileQueue(0, TraceSink())) {
  }
  std::vector<std::shared_ptr<TraceContext>> left;
  (void)q.TakeBatchTimeout(left, SIZE_MAX, 0, [] { return true; });
  // Counted as the full queue counts what it drops.
  for (auto& ctx : left) q.Overflowed(std::move(ctx));
  return {.transactions = static_cast<int32_t>(left.size())};
}

}  // namespace korvex::agent::trace
