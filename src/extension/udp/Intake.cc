#include "extension/udp/Intake.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "agent/trace/trace.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/pool/pool.h"
#include "error/Error.h"
#include "extension/extension.h"
#include "extension/udp/udp.h"
#include "util/logutil/logutil.h"

namespace korvex::extension::udp {

namespace {
namespace logutil = korvex::util::logutil;
namespace config = korvex::agent::config;
using korvex::baselib::util::queue::RequestQueue;
using korvex::baselib::util::sync::Channel;
using korvex::baselib::util::sync::LoopThread;

// A queue take looks at its stop condition whenever it is woken; this only bounds one wait.
constexpr int64_t kTakeMillis = 60000;
// Datagrams a processing thread takes in one step: the hand-off wakes it, and it wakes the
// profile workers, once for all of them. Their packs are decoded all at once, taking some times
// their bytes: a batch holds no more bytes than this, but always one datagram.
constexpr size_t kTakeBatch = 64;
constexpr int64_t kTakeBytes = 256 << 10;
// The heap a burst (a full batch or more in flight at once, queued or taken) left behind goes
// back to the system once the datagrams in flight of the last one to two windows need far less.
constexpr int64_t kHeapWindowMillis = 5000;
constexpr size_t kHeapSlack = kTakeBytes;
// Batches between the decoding and the processing threads: one filled while the other is
// routed.
constexpr size_t kBatches = 2;
}  // namespace

Intake::Options Intake::FromConfig(const korvex::agent::config::Config& conf, bool unix) {
  Options o;
  o.QueueMode = conf.QueueUdpEnabled;
  o.QueueSize = conf.QueueUdpSize;
  o.OverflowSize = conf.QueueUdpOverflowedSize;
  o.ReadThreads = conf.QueueUdpReadThreadCount;
  o.ProcessThreads = conf.QueueUdpProcessThreadCount;
  o.Log = conf.QueueLogEnabled;
  o.Unix = unix;
  return o;
}

Intake::Intake(Options options, DatagramSession& session)
    : options_(std::move(options)),
      session_(session),
      manager_(options_.Manager),
      queue_(options_.QueueSize),
      heap_(kHeapWindowMillis, kHeapSlack) {
  const int process_threads = options_.ProcessThreads < 1 ? 1 : options_.ProcessThreads;
  BoundBytes(queue_);
  if (options_.QueueMode) {
    overflow_ = std::make_unique<RequestQueue<Datagram>>(options_.OverflowSize);
    BoundBytes(*overflow_);
    queue_.Overflowed = [this](Datagram d) {
      if (options_.Log)
        logutil::Println("KX610-03", "Udp Queue Overflowed size=", overflow_->Size());
      (void)overflow_->PutForce(std::move(d));  // drops the overflow queue's oldest when full
    };
    overflow_->Overflowed = [this](Datagram) {
      // Counted as the datagrams the kernel drops at the socket are.
      korvex::agent::counter::meter::GetInstanceMeterSelf().AddDatagramDropped(1);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      if (options_.Log) logutil::Println("KX610-02", "UdpQueue1 Overflowed");
    };
    if (options_.Log) {
      logutil::Println("KX610-04", "Udp Queue size=", options_.QueueSize, ",",
                       options_.OverflowSize, ",process_thread=", process_threads);
    }
  } else if (options_.Log) {
    logutil::Println("KX610-00", "Udp Channel size=", queue_.GetCapacity(),
                     ",conf.QueuUdpSize=", options_.QueueSize, ",thread_count=", process_threads);
  }

  spare_ = std::make_unique<Channel<std::unique_ptr<Batch>>>(kBatches);
  decoded_ = std::make_unique<Channel<std::unique_ptr<Batch>>>(kBatches);
  for (size_t i = 0; i < kBatches; i++) {
    auto b = std::make_unique<Batch>();
    b->datagrams.reserve(kTakeBatch);
    (void)spare_->TrySend(std::move(b));
  }

  const auto wake_handoff = [this] {
    queue_.Notify();
    if (overflow_) overflow_->Notify();
    spare_->Notify();
    decoded_->Notify();
  };
  auto decoder = std::make_unique<LoopThread>(
      [this](LoopThread& self) { DecodeStep(self); },
      LoopThread::Options::Guarded(logutil::GuardFailed("KX612", "UdpManager process Error ")));
  decoder->OnWake(wake_handoff);
  processors_.push_back(std::move(decoder));
  for (int i = 0; i < process_threads; i++) {
    auto p = std::make_unique<LoopThread>(
        [this](LoopThread& self) { ProcessStep(self); },
        LoopThread::Options::Guarded(logutil::GuardFailed("KX612", "UdpManager process Error ")));
    p->OnWake(wake_handoff);
    processors_.push_back(std::move(p));
    if (options_.QueueMode) {
      auto o = std::make_unique<LoopThread>([this](LoopThread& self) { OverflowStep(self); },
                                            LoopThread::Options::Guarded(logutil::GuardFailed(
                                                "KX612-05", "UdpManager processTxEnd Error ")));
      o->OnWake(wake_handoff);
      processors_.push_back(std::move(o));
    }
  }
  const int readers = options_.Unix ? 1 : (options_.ReadThreads < 1 ? 1 : options_.ReadThreads);
  if (options_.Log && !options_.Unix) logutil::Println("KX620", "udp_read_thread_count=", readers);
  for (int i = 0; i < readers; i++) {
    LoopThread::Options ro = LoopThread::Options::Guarded(logutil::GuardFailed(
        options_.Unix ? "KX821" : "KX621", "Read Error ", logutil::GuardStack::kWith));
    // Once the sealed socket has been read empty (Finish).
    ro.Stop = [this] { return session_.Drained(); };
    auto r =
        std::make_unique<LoopThread>([this](LoopThread& self) { ReadStep(self); }, std::move(ro));
    r->OnWake(wake_handoff);
    r->OnWake([this] { session_.WakeReaders(); });
    readers_.push_back(std::move(r));
  }
}

Intake::~Intake() {
  for (auto& r : readers_) r->Stop();
  // Ends a read blocked on the socket.
  session_.Close();
  readers_.clear();
  processors_.clear();
}

void Intake::Start() {
  StartProcessors();
  StartReaders();
}

void Intake::StartProcessors() {
  for (auto& p : processors_) p->Start();
}

void Intake::StartReaders() {
  for (auto& r : readers_) r->Start();
}

namespace {
// Neither a reader nor a processing thread says when it is done: the stop looks every few
// milliseconds, until `by` at most.
bool Until(int64_t by, const std::function<bool()>& done) {
  while (!done()) {
    if (korvex::baselib::util::dateutil::SystemNow() >= by) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
}  // namespace

int64_t Intake::Finish(int64_t by) {
  session_.Seal();
  // The readers end once they have read the sealed socket empty; at `by`, one may still be
  // reading or waiting for room in the hand-off.
  (void)Until(by, [&] {
    return std::all_of(readers_.begin(), readers_.end(), [](const auto& r) { return r->Done(); });
  });
  for (auto& r : readers_) r->Stop();
  for (auto& r : readers_) r->Join();
  (void)Until(by, [&] { return routed_.load() + dropped_.load() == read_.load(); });
  for (auto& p : processors_) p->Stop();
  for (auto& p : processors_) p->Join();
  const int64_t left = read_.load() - routed_.load() - dropped_.load() + session_.CloseCounting();
  if (left > 0) korvex::agent::counter::meter::GetInstanceMeterSelf().AddDatagramDropped(left);
  return left;
}

void Intake::BoundBytes(RequestQueue<Datagram>& q) const {
  q.weight = [](const Datagram& d) { return static_cast<int64_t>(d.Size()); };
  q.SetMaxBytes(options_.QueueBytes);
}

bool Intake::Full() const {
  const int64_t max_bytes = queue_.GetMaxBytes();
  return queue_.Size() >= queue_.GetCapacity() || (max_bytes > 0 && queue_.Bytes() >= max_bytes);
}

void Intake::ReadStep(LoopThread& self) {
  if (Full()) {
    if (options_.QueueMode) {
      logutil::Println(options_.Unix ? "KX812-04" : "KX612-04",
                       "Yield - Udp Queue Full size=", queue_.Size());
    } else {
      logutil::Println(options_.Unix ? "KX820-00" : "KX620-00",
                       "Yield - Udp Channel Full size=", queue_.Size());
    }
    sched_yield();
  }
  const auto stop = [&self] { return self.Stopping(); };
  if (!session_.WaitOpen(stop)) return;
  bool failed = false;
  {
    auto lock = session_.LockRead();
    if (drained_ && !options_.Unix) LetGather(self);
    try {
      const std::span<const Received> got = session_.Read(stop);
      read_.fetch_add(static_cast<int64_t>(got.size()), std::memory_order_relaxed);
      drained_ = got.size() < session_.Slots();
      LookWhileFull();
      HandOff(got, self);
    } catch (const korvex::Error& e) {
      logutil::Println(options_.Unix ? "KX822" : "KX622", "Recv error: ", e.what());
      if (!options_.Unix) throw;
      failed = true;
    }
  }
  if (failed) {
    logutil::Println("KX812-05", "Recv Error, the socket is closed and opened again");
    // The supervisor opens it again.
    session_.Close();
  }
}

// The last read drained the socket: the stream is moderate, and what it brings next is let gather
// for a moment and goes over together, so that every thread down the road wakes once for it
// instead of once for every few datagrams; a fast stream fills every read and never waits here.
// The moment starts short, doubles while it leaves the kernel's receive buffer less than an
// eighth full and halves while it leaves it more than a quarter full, so that the rate the
// applications send at does not make it overflow the buffer, whatever its size. Not on the unix
// socket, whose senders block after a handful of unread datagrams.
void Intake::LetGather(LoopThread& self) {
  (void)self.WaitUntil(std::chrono::steady_clock::now() + gather_);
  // Also counts what the kernel dropped at the full socket since the last look: once the burst
  // that overflowed it has been read, this look tells the drops at its end, which no datagram
  // read later would.
  const double fill = session_.LookAtBuffer();
  last_look_ = std::chrono::steady_clock::now();
  if (fill > 0.25) {
    gather_ = std::max(gather_ / 2, kGatherShortest);
  } else if (fill < 0.125) {
    gather_ = std::min(gather_ * 2, kGatherLongest);
  }
}

// While every read comes back full, the socket is never drained and the gather's look never
// comes: the drops of a socket the readers cannot empty are counted every kBusyLook instead. The
// unix socket drops nothing: the kernel makes its senders wait while it is full.
void Intake::LookWhileFull() {
  if (drained_ || options_.Unix) return;  // the gather's look comes next
  const auto now = std::chrono::steady_clock::now();
  if (now - last_look_ < kBusyLook) return;
  (void)session_.LookAtBuffer();
  last_look_ = now;
}

// One read's datagrams go over together: one lock take and one wake-up for all of them.
void Intake::HandOff(std::span<const Received> got, LoopThread& self) {
  if (got.empty()) return;
  reading_.clear();
  Datagram::CopyAll(
      got, [](const Received& r) { return r.Bytes; }, reading_);
  // At the stop, what the socket held waits for room in either mode: it is the last the
  // applications sent, and the stop's deadline bounds the wait.
  if (options_.QueueMode && !session_.Sealed()) {
    (void)queue_.PutForceAll(reading_);  // the oldest move to the overflow queue when full
  } else {
    // Waits for room.
    const auto stop = [&self] { return self.Stopping(); };
    for (size_t n = 0; n < reading_.size() && !self.Stopping();) {
      n += queue_.PutBatchTimeout(std::span(reading_).subspan(n), kTakeMillis, stop);
    }
  }
  // Counted once they are in the queue: whoever sees the count sees their drops counted too.
  handed_off_.fetch_add(static_cast<int64_t>(got.size()), std::memory_order_release);
  hand_offs_.fetch_add(1, std::memory_order_relaxed);
}

// Takes the next datagrams in hand-off order and decodes their packs, so that the processing
// thread only routes them.
void Intake::DecodeStep(LoopThread& self) {
  const auto stop = [&self] { return self.Stopping(); };
  std::optional<std::unique_ptr<Batch>> spare =
      spare_->ReceiveFor(std::chrono::milliseconds(kTakeMillis), stop);
  if (!spare) return;
  Batch& b = **spare;
  // Emptied here rather than by the processing thread: the packs go back to their pools and
  // the datagrams are freed off the routing road.
  b.decoded.Clear();
  b.datagrams.clear();
  if (options_.QueueMode) {
    if (options_.Log) logutil::Println("KX612-03", "Udp Queue len=", queue_.Size());
    if (queue_.Size() >= queue_.GetCapacity()) {
      logutil::Println("KX612-04", " Udp Queue Full size=", queue_.Size(),
                       ", cap=", queue_.GetCapacity());
    }
  } else {
    if (options_.Log) logutil::Println("KX612-01", "Udp channel len=", queue_.Size());
    if (queue_.Size() >= queue_.GetCapacity()) {
      logutil::Println("KX612-02", "Udp Channel Full size=", queue_.Size(),
                       ",cap=", queue_.GetCapacity());
    }
  }
  // Waits no longer than a window while heap may go back: an intake left quiet by the end of a
  // flood gives it back all the same.
  (void)queue_.TakeBatchTimeout(b.datagrams, kTakeBatch, kTakeBytes,
                                heap_.Pending() ? kHeapWindowMillis : kTakeMillis, stop);
  GiveBackHeap(b.datagrams);
  if (b.datagrams.empty()) {
    Recycle(std::move(*spare));
    return;
  }
  const auto conf = config::GetConfig();
  for (const Datagram& d : b.datagrams) UdpManager::Prepare(d.Bytes(), *conf, b.decoded);
  // Refused only once the thread stops: those datagrams go as the hand-off's rest does.
  if (!decoded_->Send(std::move(*spare), stop)) Recycle(std::move(*spare));
}

void Intake::GiveBackHeap(const std::vector<Datagram>& batch) {
  int64_t in_flight = queue_.Bytes() + (overflow_ ? overflow_->Bytes() : 0);
  for (const Datagram& d : batch) in_flight += static_cast<int64_t>(d.Size());
  if (!heap_.Note(static_cast<size_t>(in_flight), korvex::baselib::util::dateutil::SystemNow())) {
    return;
  }
  // The burst's datagrams, packs and transactions were made and freed on different threads.
  korvex::baselib::util::pool::GiveBackHeap();
}

void Intake::ProcessStep(LoopThread& self) {
  std::lock_guard lock(manager_mu_);
  std::optional<std::unique_ptr<Batch>> got = decoded_->ReceiveFor(
      std::chrono::milliseconds(kTakeMillis), [&self] { return self.Stopping(); });
  if (!got) return;
  Batch& b = **got;
  {
    const auto conf = config::GetConfig();
    korvex::agent::trace::ProfileBatch batch;
    for (size_t i = 0; i < b.datagrams.size(); i++) {
      manager_.Process(b.datagrams[i].Bytes(), b.decoded, i, *conf);
    }
  }
  // Once their transactions are in the profile queue.
  routed_.fetch_add(static_cast<int64_t>(b.datagrams.size()), std::memory_order_relaxed);
  Recycle(std::move(*got));
}

void Intake::Recycle(std::unique_ptr<Batch> b) {
  (void)spare_->TrySend(std::move(b));  // room for every batch there is
}

void Intake::OverflowStep(LoopThread& self) {
  std::lock_guard lock(overflow_mu_);
  if (overflow_->Size() >= overflow_->GetCapacity()) {
    logutil::Println("KX612-07", " UdpQueue1 Full size=", overflow_->Size(),
                     ", cap=", overflow_->GetCapacity());
  }
  Datagram d = overflow_->GetWait(kTakeMillis, [&self] { return self.Stopping(); });
  if (d == nullptr) return;
  manager_.ProcessTxEnd(d.Bytes());
  routed_.fetch_add(1, std::memory_order_relaxed);
}

namespace {
// The process's intake: made once by StartUdp, never destroyed; none once the stop or a
// daemon's shutdown has begun.
std::mutex intake_mu;
Intake* intake = nullptr;  // guarded by intake_mu
bool stopped = false;      // guarded by intake_mu
}  // namespace

void StartUdp() {
  DatagramSession* session = nullptr;
  {
    std::lock_guard lock(intake_mu);
    if (intake != nullptr || stopped) return;
    const auto conf = config::GetConfig();
    if (!conf->UnixSocketEnabled) {
      intake = new Intake(Intake::FromConfig(*conf, false), GetUdpSession());
      intake->Start();
      return;
    }
    session = &GetUnixSession();
    intake = new Intake(Intake::FromConfig(*conf, true), *session);
    intake->Start();
  }
  // The boot goes on once the applications can reach the unix socket, or at the stop, which
  // seals it, or at shutdown.
  while (!session->WaitOpenFor(std::chrono::seconds(1)) && !session->Sealed() &&
         !config::GetConfig()->Shutdown) {
  }
}

korvex::baselib::lang::pack::Contents StopUdp(int64_t by) {
  Intake* finishing = nullptr;
  {
    std::lock_guard lock(intake_mu);
    stopped = true;
    finishing = intake;
  }
  if (finishing == nullptr) return {};
  return {.datagrams = static_cast<int32_t>(finishing->Finish(by))};
}

void SealUdp() {
  Intake* sealing = nullptr;
  {
    std::lock_guard lock(intake_mu);
    stopped = true;
    sealing = intake;
  }
  if (sealing != nullptr) sealing->Seal();
}

}  // namespace korvex::extension::udp
