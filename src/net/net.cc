#include "net/net.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "agent/secure/SecuritySession.h"
#include "agent/secure/secure.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/io/io.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "lang/conf/conf.h"
#include "net/ConnectionKeeper.h"
#include "net/Sender.h"
#include "net/TcpManager.h"
#include "net/TcpSession.h"
#include "net/internal.h"
#include "util/logutil/logutil.h"

namespace korvex::net {
namespace {

namespace config = korvex::agent::config;
namespace pack = korvex::baselib::lang::pack;
namespace io = korvex::baselib::io;
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;

// Package state; never destroyed, since the threads may run during exit.
struct Module {
  std::mutex session_lock;  // net.sessionLock
  std::atomic<TcpSession*> session{nullptr};
  std::unique_ptr<ConnectionKeeper> keeper;               // guarded by session_lock
  std::atomic<ConnectionKeeper*> keeper_thread{nullptr};  // for a stop without the lock

  std::mutex send_lock;  // net.sendLock
  std::mutex lock;       // net.lock: one sender cycle at a time
  internal::SenderTurn turn;
  // Creation of the queues and their threads. Not net.lock: a sender holds that through its timed
  // take, and the boot's StartNet would wait for it after the connection is already open.
  std::mutex init_lock;
  std::atomic<TcpQueue*> queue{nullptr};
  std::vector<std::unique_ptr<Sender>> senders;  // guarded by init_lock
  std::atomic<RecvQueue*> recv{nullptr};
  std::unique_ptr<Receiver> receiver;  // guarded by init_lock
  std::atomic<bool> start{false};

  std::once_flag manager_once;
  std::atomic<bool> stopping{false};  // a test's reset
  std::atomic<bool> ending{false};    // StopNet
  std::atomic<uint64_t> given_back{0};
  uint64_t last_seq = 0;  // guarded by lock
  std::mutex timings_mu;
  Timings timings;  // guarded by timings_mu
  internal::SendPool send_pool;
  std::mutex left_mu;
  baselib::lang::pack::Contents left_before_stop;  // guarded by left_mu
  int64_t stop_by = 0;                             // guarded by left_mu; 0 before the stop
  // What the refused packs carried since the start, for their line; guarded by refused_mu.
  std::mutex refused_mu;
  int64_t refused_transactions = 0;
  int64_t refused_otlp_records = 0;
  int64_t refused_log_lines = 0;
};

Module& M() {
  static Module* const m = new Module();
  return *m;
}

}  // namespace

namespace internal {

bool Stopping() {
  return M().stopping.load() || M().ending.load() || config::GetConfig()->Shutdown;
}

bool Resetting() { return M().stopping.load(); }

baselib::util::sync::LoopThread::Options ThreadOptions(const char* guard_code,
                                                       std::function<void()> on_exit) {
  baselib::util::sync::LoopThread::Options o;
  o.Stop = Stopping;
  o.Failed = logutil::GuardFailed(guard_code);
  o.OnExit = std::move(on_exit);
  return o;
}

void NotifyAll() {
  Module& m = M();
  if (TcpSession* s = m.session.load()) s->Notify();
  if (TcpQueue* q = m.queue.load()) q->Notify();
  if (RecvQueue* r = m.recv.load()) r->Notify();
  m.turn.Notify();
}

std::mutex& SessionLock() { return M().session_lock; }
std::mutex& SendLock() { return M().send_lock; }
std::mutex& SenderLock() { return M().lock; }
SenderTurn& GetSenderTurn() { return M().turn; }

bool SenderTurn::Take(const void* owner, const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return owner_ == nullptr || owner_ == owner || stop(); });
  if (owner_ != nullptr && owner_ != owner) return false;
  owner_ = owner;
  return true;
}

void SenderTurn::Leave(const void* owner) {
  {
    std::lock_guard lock(mu_);
    if (owner_ != owner) return;
    owner_ = nullptr;
  }
  cv_.notify_all();
}

void SenderTurn::Notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

bool SendPool::Emptied(TcpSend& e) {
  if (e.bytes.capacity() > kMaxBuffer) return false;
  // Room for a pack as large as the last, or a small one; more is made, zero-filled, as needed.
  e.bytes.resize(std::min(e.bytes.capacity(), std::max(e.bytes.size(), kRoomBytes)));
  return true;
}

void SendPool::GiveAll(std::span<std::shared_ptr<TcpSend>> es) {
  for (auto& e : es) {
    if (e && !Emptied(*e)) e.reset();  // too large to keep
  }
  kept_.GiveAll(es);
}

void SendPool::Settle(bool queue_empty, int64_t now) {
  if (!queue_empty) {
    empty_since_ = -1;
    return;
  }
  if (empty_since_ < 0) empty_since_ = now;
  if (now - empty_since_ >= kIdleMillis) kept_.Trim(kIdleBytes);
}

SendPool& GetSendPool() { return M().send_pool; }

Timings GetTimings() {
  std::lock_guard lock(M().timings_mu);
  return M().timings;
}

bool AcceptTimeSync(int64_t now, int64_t t1) {
  int64_t age = 0;
  if (__builtin_sub_overflow(now, t1, &age)) return false;
  return age >= 0 && age < 500;
}

Payload PlanPayload(const TcpSend& e, int32_t level, const agent::secure::SecuritySession& keys,
                    const char** label, std::vector<uint8_t>& scratch) {
  if (level == 0) {
    *label = "Send NET_NORMAL ";
    return {e.bytes};
  }
  switch (e.flag & 3) {
    case NET_SECURE_HIDE:
      if (!keys.Cypher) {
        *label = "Send NET_SECURE_HIDE Default ";
        return {e.bytes};
      }
      *label = "Send NET_SECURE_HIDE ";
      return {e.bytes, Payload::kHide, keys.Cypher.get()};
    case NET_SECURE_CYPHER: {
      if (!keys.Cypher) {
        *label = "Send NET_SECURE_CYPHER Default ";
        return {e.bytes};
      }
      *label = "Send NET_SECURE_CYPHER ";
      // Zero fill to the next multiple of the block, as ToBytesPackECB writes it. The cipher
      // fills to its own step, so where that is the same step the queued bytes go in as they are.
      const size_t block = static_cast<size_t>(level / 8);
      if (block == 0 || e.bytes.size() % block == 0 ||
          (keys.Cypher->HasBlockCipher() && static_cast<size_t>(keys.Cypher->Block()) == block)) {
        return {e.bytes, Payload::kEncrypt, keys.Cypher.get()};
      }
      scratch.assign(e.bytes.begin(), e.bytes.end());
      scratch.resize(scratch.size() / block * block + block);
      return {scratch, Payload::kEncrypt, keys.Cypher.get()};
    }
    default:
      *label = "Send Default ";
      return {e.bytes};
  }
}

size_t Payload::Size() const {
  return kind == kEncrypt ? cypher->EncryptedSize(source.size()) : source.size();
}

void Payload::Make(uint8_t* out) const {
  if (kind == kEncrypt) {
    cypher->EncryptInto(source, out);
    return;
  }
  if (!source.empty()) std::memcpy(out, source.data(), source.size());
  if (kind == kHide) cypher->Hide({out, source.size()});
}

bool IsOversizeNotice(pack::Pack& p) {
  // The type first: it spares every other pack the cast.
  if (p.GetPackType() != pack::PACK_LOGSINK) return false;
  const auto* sink = dynamic_cast<const pack::LogSinkPack*>(&p);
  return sink != nullptr && sink->Category == "#KorvexSys" &&
         sink->Tags.GetString("title") == "NEW_OVERFLOW";
}

void QueueOversizeNotice(int64_t size) {
  auto p = pack::NewLogSinkPack();
  agent::secure::StampIdentity(*p, *config::GetConfig());
  p->Time = dateutil::Now();
  p->Category = "#KorvexSys";
  // The notice names the size of the payload that was too big.
  p->Content = "Too big data: " + std::to_string(size);
  p->Tags.PutString("title", "NEW_OVERFLOW");
  p->Tags.PutLong("level", 30);
  p->Tags.PutLong("status", 1);
  Send(NET_SECURE_CYPHER, std::move(p), true);
}

size_t GiveBack(std::span<std::shared_ptr<TcpSend>> back) {
  TcpQueue* q = M().queue.load();
  if (back.empty() || q == nullptr) return 0;
  // Late already: each goes to the socket at once instead of waiting for a flushed pack.
  for (auto& e : back) e->flush = true;
  // Never written (0): younger than everything written.
  const uint64_t first = back.front()->seq;
  const size_t kept = q->PutFront1Behind(back, [first](const std::shared_ptr<TcpSend>& e) {
    return e->seq != 0 && (first == 0 || e->seq < first);
  });
  if (kept > 0) M().given_back.fetch_add(1);
  return kept;
}

uint64_t GivenBack() { return M().given_back.load(); }

uint64_t NextSeq() { return ++M().last_seq; }

namespace {

// What lost packs carried, counted in the self meter.
struct Carried {
  pack::Contents contents;
  int64_t bytes = 0;
};
Carried CountDropped(std::span<const std::shared_ptr<TcpSend>> lost) {
  Carried c;
  for (const auto& e : lost) {
    c.contents += e->contents;
    c.bytes += static_cast<int64_t>(e->bytes.size());
  }
  if (!lost.empty()) {
    agent::counter::meter::GetInstanceMeterSelf().AddSendDropped(c.contents, c.bytes);
  }
  return c;
}

}  // namespace

void CountLost(std::span<const std::shared_ptr<TcpSend>> lost, int64_t given_back) {
  const Carried c = CountDropped(lost);
  if (lost.empty() && given_back == 0) return;
  logutil::Println("KX10903",
                   "Tcp connection lost, packs given back to the send queue=", given_back,
                   ",dropped packs=", static_cast<int64_t>(lost.size()), ",bytes=", c.bytes,
                   ",transactions=", c.contents.transactions,
                   ",otlp records=", c.contents.otlp_records, ",log lines=", c.contents.log_lines);
}

void CountLeft(std::span<const std::shared_ptr<TcpSend>> left) {
  Carried c = CountDropped(left);
  {
    std::lock_guard lock(M().left_mu);
    c.contents += M().left_before_stop;
  }
  logutil::Infoln("KX10904", "Stop, packs left unsent=", static_cast<int64_t>(left.size()),
                  ",bytes=", c.bytes, ",transactions=", c.contents.transactions,
                  ",otlp records=", c.contents.otlp_records, ",log lines=", c.contents.log_lines,
                  ",datagrams=", c.contents.datagrams);
  // The whole account, once nothing more is counted: the lines that logged each drop as it came
  // are written at most once per cool-down, so the last counts would show nowhere else.
  const auto& meter = agent::counter::meter::GetInstanceMeterSelf();
  logutil::Infoln(
      "KX10904-02", "Stop, dropped since the start: transactions=", meter.ProfileDropped(),
      ",datagrams=", meter.DatagramDropped(), ",otlp records=", meter.OtlpDropped(),
      ",log lines=", meter.WatchlogDropped(), ",log bytes=", meter.WatchlogDroppedBytes(),
      ",packs refused=", meter.SendRefused(), ",packs lost=", meter.SendDropped());
}

}  // namespace internal

std::array<uint8_t, FRAME_HEADER_SIZE> FrameHeader(uint8_t flag, int64_t pcode, int32_t oid,
                                                   int32_t key, int32_t length) {
  std::array<uint8_t, FRAME_HEADER_SIZE> h{};
  h[0] = NETSRC_AGENT_JAVA_EMBED;
  h[1] = flag;
  io::SetBytesLong(h, 2, pcode);
  io::SetBytesInt(h, 10, oid);
  io::SetBytesInt(h, 14, key);
  io::SetBytesInt(h, 18, length);
  return h;
}

std::vector<uint8_t> Frame(uint8_t flag, int64_t pcode, int32_t oid, int32_t key,
                           std::span<const uint8_t> payload) {
  const auto h = FrameHeader(flag, pcode, oid, key, static_cast<int32_t>(payload.size()));
  std::vector<uint8_t> out(h.size() + payload.size());
  std::memcpy(out.data(), h.data(), h.size());
  if (!payload.empty()) std::memcpy(out.data() + h.size(), payload.data(), payload.size());
  return out;
}

int32_t KeyResetWord(int32_t cypher_level) {
  if (cypher_level == 128 || cypher_level == 0) return 0;
  // The bytes 01, level/8 (low 8 bits), 00, 00.
  const uint32_t step = static_cast<uint32_t>(cypher_level / 8) & 0xff;
  return static_cast<int32_t>(0x01000000u | (step << 16));
}

uint8_t KeyResetFlag(int32_t cypher_level) {
  return cypher_level == 128 ? NET_KEY_RESET : NET_KEY_EXTENSION;
}

TcpSession& GetTcpSession() {
  Module& m = M();
  // Made once: no caller waits on the session lock, which a connection attempt holds.
  if (TcpSession* s = m.session.load()) return *s;
  std::lock_guard lock(m.session_lock);
  if (TcpSession* s = m.session.load()) return *s;
  auto* s = new TcpSession();
  m.session.store(s);
  // A stop opens no connection.
  if (m.ending.load()) return *s;
  // Started after the instance is published: the keeper itself calls GetTcpSession.
  m.keeper = std::make_unique<ConnectionKeeper>(*s);
  m.keeper_thread.store(m.keeper.get());
  m.keeper->Start();
  return *s;
}

TcpQueue* GetTcpQueue() { return M().queue.load(); }
RecvQueue* GetRecvBuffer() { return M().recv.load(); }

namespace {

// Why list 1 or 2 of the queue refused a pack of `bytes`: the stop closed it, or a bound,
// with the setting that sets it. Runs under the queue's lock: reads only its atomic figures.
std::string RefusalReason(const TcpQueue& q, int list, int64_t bytes) {
  if (M().ending.load()) return "Tcp send queue closed by the stop";
  const int64_t held = list == 1 ? q.Size1() : q.Size2();
  const int64_t cap = list == 1 ? q.GetCapacity1() : q.GetCapacity2();
  std::string why = cap > 0 && held >= cap
                        ? "Tcp send queue " + std::to_string(list) + " full (" +
                              std::to_string(held) + " packs, net_send_queue" +
                              std::to_string(list) + "_size=" + std::to_string(cap) + ")"
                        : "Tcp send queue full by bytes (" + std::to_string(q.Bytes()) +
                              " queued and a pack of " + std::to_string(bytes) +
                              ", net_send_queue_max_bytes=" + std::to_string(q.GetMaxBytes()) + ")";
  // The senders watch the key: nothing leaves the queue any more.
  if (config::GetConfig()->Shutdown) why += ", no sender since shutdown=true";
  return why;
}

// A pack list 1 or 2 of the send queue refused: counted, and logged with the cool-down of its
// code.
void Refused(const std::shared_ptr<TcpSend>& e, int list) {
  const int64_t bytes = static_cast<int64_t>(e->bytes.size());
  auto& meter = agent::counter::meter::GetInstanceMeterSelf();
  meter.AddSendRefused(e->contents, bytes);
  Module& m = M();
  int64_t transactions = 0, otlp_records = 0, log_lines = 0;
  {
    std::lock_guard lock(m.refused_mu);
    transactions = m.refused_transactions += e->contents.transactions;
    otlp_records = m.refused_otlp_records += e->contents.otlp_records;
    log_lines = m.refused_log_lines += e->contents.log_lines;
  }
  const TcpQueue* q = m.queue.load();
  logutil::Println("KX10902", q ? RefusalReason(*q, list, bytes) : "Tcp send queue refused",
                   ", refused packs=", meter.SendRefused(), ",bytes=", meter.SendRefusedBytes(),
                   ",transactions=", transactions, ",otlp records=", otlp_records,
                   ",log lines=", log_lines);
}

void InitSenderWith(std::optional<int32_t> threadCount) {
  Module& m = M();
  if (m.queue.load() != nullptr) return;
  std::lock_guard lock(m.init_lock);
  if (m.queue.load() != nullptr) return;
  auto conf = config::GetConfig();
  auto* q = new TcpQueue(conf->NetSendQueue1Size, conf->NetSendQueue2Size);
  q->weight = [](const std::shared_ptr<TcpSend>& e) {
    return static_cast<int64_t>(e->bytes.size());
  };
  // A flush is written at once, not after the sender's wait for more packs.
  q->urgent = [](const std::shared_ptr<TcpSend>& e) { return e->flush; };
  q->failed1 = [](const std::shared_ptr<TcpSend>& e) { Refused(e, 1); };
  q->failed2 = [](const std::shared_ptr<TcpSend>& e) { Refused(e, 2); };
  q->SetMaxBytes(conf->NetSendQueueMaxBytes);
  m.queue.store(q);
  int32_t threads = threadCount.value_or(conf->QueueTcpSenderThreadCount);
  if (conf->QueueLogEnabled) {
    logutil::Println("KX10900-02", "Tcp Sender Queue=", q->GetCapacity1(), ",", q->GetCapacity2(),
                     ",thread_count=", threads);
  }
  for (int32_t i = 0; i < threads; i++) {
    m.senders.push_back(std::make_unique<Sender>(*q));
    m.senders.back()->Start();
  }
}

// Written now, so the queue can count its bytes and the sender need not write it again; the
// pack is then dropped on this thread, which made it.
std::shared_ptr<TcpSend> Element(uint8_t flag, pack::Pack* pack, bool flush) {
  // A pooled element comes without its pack, its bytes left as room.
  std::shared_ptr<TcpSend> e = internal::GetSendPool().TakeWithRoom();
  if (!e) e = std::make_shared<TcpSend>();
  e->flag = flag;
  e->flush = flush;
  e->type = 0;
  e->notice = false;
  e->contents = {};
  e->seq = 0;
  if (pack == nullptr) {
    e->bytes.clear();
    return e;
  }
  std::vector<uint8_t> room = std::move(e->bytes);
  if (room.capacity() < internal::SendPool::kRoomBytes)
    room.reserve(internal::SendPool::kRoomBytes);
  io::DataOutputX out(std::move(room));
  e->bytes = pack::WritePack(out, *pack).TakeByteArray();
  e->type = pack->GetPackType();
  e->notice = e->type == pack::PACK_LOGSINK && internal::IsOversizeNotice(*pack);
  e->contents = pack->Carries();
  return e;
}

}  // namespace

void InitSender() { InitSenderWith(std::nullopt); }

void InitSenderQueueForTest() { InitSenderWith(0); }

void InitReceiver() {
  Module& m = M();
  if (m.start.load()) return;
  std::lock_guard lock(m.init_lock);
  if (m.start.load()) return;
  m.start.store(true);
  auto* r = new RecvQueue(RECV_BUFFER_SIZE);
  m.recv.store(r);
  m.receiver = std::make_unique<Receiver>(*r);
  m.receiver->Start();
}

namespace {

TcpQueue& Queue() {
  TcpQueue* q = M().queue.load();
  if (q == nullptr) [[unlikely]] {
    InitSender();
    q = M().queue.load();
  }
  return *q;
}

}  // namespace

bool Send(uint8_t flag, const std::shared_ptr<pack::Pack>& pack, bool flush) {
  // Refused when full by count or by bytes.
  return Queue().Put1(Element(flag, pack.get(), flush));
}

bool SendProfile(uint8_t flag, const std::shared_ptr<pack::Pack>& pack, bool flush) {
  // Refused when full by count or by bytes.
  return Queue().Put2(Element(flag, pack.get(), flush));
}

bool Offer(uint8_t flag, const std::shared_ptr<pack::Pack>& pack, bool flush, int64_t timeout,
           const std::function<bool()>& stop) {
  std::shared_ptr<TcpSend> e = Element(flag, pack.get(), flush);
  return Queue().PutTimeout1(e, timeout, stop);
}

void StartNet() {
  (void)agent::secure::GetSecuritySession();
  InitSender();
  InitReceiver();
  GetTcpSession().WaitForConnection();
  std::call_once(M().manager_once, [] {
    korvex::lang::conf::AddConfObserver("TcpManager", std::make_shared<TcpManager>());
  });
}

int64_t StopDeadline() {
  Module& m = M();
  std::lock_guard lock(m.left_mu);
  if (m.stop_by == 0) m.stop_by = dateutil::SystemNow() + internal::GetTimings().stop_send_ms;
  return m.stop_by;
}

void StopNet() {
  Module& m = M();
  const Timings t = internal::GetTimings();
  const int64_t by = StopDeadline();
  m.ending.store(true);
  // No connection opens from now on, also where the stop comes before the first send: an attempt
  // under way ends now, in its connect or its handshake, and the stop waits on nothing it holds.
  TcpSession* session = m.session.load();
  if (session != nullptr) session->EndAttempts();
  internal::NotifyAll();
  TcpQueue* q = m.queue.load();
  if (q == nullptr) return;  // nothing was ever sent
  std::vector<Sender*> senders;
  {
    std::lock_guard lock(m.init_lock);
    for (const auto& s : m.senders) senders.push_back(s.get());
  }
  // The senders leave their cycles; one that waits in a write for a collector that does not read
  // is woken once the time is up, by the close. A thread does not say when it is done: it is
  // looked at every few milliseconds.
  const auto done = [&] {
    return std::all_of(senders.begin(), senders.end(), [](const Sender* s) { return s->Done(); });
  };
  while (!done() && dateutil::SystemNow() < by + t.stuck_sender_ms) {
    if (dateutil::SystemNow() >= by && session != nullptr) session->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::shared_ptr<TcpSend>> left;
  if (!done()) {
    logutil::Infoln("KX10904-01", "Stop, a sender did not end: what it holds is not counted");
  } else if (session != nullptr) {
    // A lost connection whose collector ended its stream is taken for closed: the stop cannot
    // wait out the look, and what that collector left goes on the open connection ahead of the
    // queue, twice only where an acknowledgement was on its way (one that reads on, which the
    // hand-back resets). With no connection open the look goes on: such a collector may read on.
    if (session->isOpen()) session->HandOnEnded();
    if (!senders.empty()) senders.front()->Finish(*session, by);
    left = session->Finish(by);
  }
  // Closed first: what comes later is refused and counted as every refusal is, but for what a
  // stuck sender gives back when it ends (Sender::GiveHandBack).
  q->Close();
  (void)q->GetWaitBatch(left, static_cast<size_t>(q->Size()), 0, [] { return true; });
  internal::CountLeft(left);
}

void NoteLeftAtStop(const baselib::lang::pack::Contents& c) {
  std::lock_guard lock(M().left_mu);
  M().left_before_stop += c;
}

void SetTimingsForTest(Timings t) {
  std::lock_guard lock(M().timings_mu);
  M().timings = t;
}

void TcpManager::Run() {
  if (TcpQueue* q = M().queue.load()) {
    auto conf = config::GetConfig();
    q->SetCapacity(conf->NetSendQueue1Size, conf->NetSendQueue2Size);
    q->SetMaxBytes(conf->NetSendQueueMaxBytes);
  }
}

void ResetForTest() {
  Module& m = M();
  m.stopping.store(true);
  internal::NotifyAll();
  // The keeper holds the session lock while it opens: its attempt is cut short.
  if (TcpSession* s = m.session.load()) s->EndAttempts();
  std::unique_ptr<ConnectionKeeper> keeper;
  {
    std::lock_guard lock(m.session_lock);
    keeper = std::move(m.keeper);
  }
  keeper.reset();
  m.keeper_thread.store(nullptr);
  // Wakes a receiver blocked in a read.
  if (TcpSession* s = m.session.load()) s->Close();
  std::vector<std::unique_ptr<Sender>> senders;
  std::unique_ptr<Receiver> receiver;
  {
    std::lock_guard lock(m.init_lock);
    senders = std::move(m.senders);
    receiver = std::move(m.receiver);
  }
  // Destroyed, not only joined: a stopped thread's wake action still names the session.
  senders.clear();
  receiver.reset();
  // The order of a sender cycle: the sender lock, then the session lock.
  std::lock_guard lock(m.lock);
  std::lock_guard slock(m.session_lock);
  // The configuration's close action must not outlive the session it names.
  config::SetDebugCloseTcpFunc([] {});
  if (TcpSession* s = m.session.exchange(nullptr)) {
    s->Close();
    s->ResetWriter();
    delete s;
  }
  delete m.queue.exchange(nullptr);
  delete m.recv.exchange(nullptr);
  m.start.store(false);
  m.stopping.store(false);
  m.ending.store(false);
  std::lock_guard left_lock(m.left_mu);
  m.left_before_stop = {};
  m.stop_by = 0;
}

}  // namespace korvex::net
