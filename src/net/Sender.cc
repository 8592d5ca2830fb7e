#include "net/Sender.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <span>

#include "agent/config/config.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/secure/SecuritySession.h"
#include "baselib/io/io.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "net/TcpSession.h"
#include "util/logutil/logutil.h"

namespace korvex::net {

namespace config = korvex::agent::config;
namespace secure = korvex::agent::secure;
namespace io = korvex::baselib::io;
namespace pack = korvex::baselib::lang::pack;
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;
using korvex::baselib::util::sync::LoopThread;

namespace internal {
std::mutex& SenderLock();
}

namespace {
constexpr int kBatch = 64;
constexpr size_t kStopStride = 8;
constexpr auto kLinger = std::chrono::microseconds(50);
}  // namespace

Sender::Sender(TcpQueue& queue)
    : queue_(queue),
      thread_(
          [this](LoopThread& self) {
            Cycle([&self] { return self.Stopping(); }, internal::GetTimings().take_ms, 0);
          },
          internal::ThreadOptions("KX10901", [this] {
            logutil::Infoln("KX211-16", "Shutdown net.Sender");
            // What this sender held waits in the queue for the stop, which sends or counts it.
            GiveHandBack();
            internal::GetSenderTurn().Leave(this);
          })) {
  auto conf = config::GetConfig();
  level_ = conf->CypherLevel;
  queue1_size_ = conf->NetSendQueue1Size;
  queue2_size_ = conf->NetSendQueue2Size;
  thread_.OnWake(internal::NotifyAll);
}

void Sender::Finish(TcpSession& session, int64_t by) {
  const auto stop = [by] { return internal::Resetting() || dateutil::SystemNow() >= by; };
  // No other connection comes at a stop: one lost ends the sending.
  while (!stop() && session.isOpen() && (queue_.Size() > 0 || next_ < taken_.size())) {
    Cycle(stop, 0, by);
  }
  GiveHandBack();
  internal::GetSenderTurn().Leave(this);
}

void Sender::GiveHandBack() {
  if (next_ == taken_.size()) return;
  // Only a closed queue takes none: the stop has made its count, which leaves out what a sender
  // it gave up on holds and says so (KX10904-01).
  (void)internal::GiveBack(std::span(taken_).subspan(next_));
  taken_.clear();
  next_ = 0;
}

void Sender::Cycle(const std::function<bool()>& stop, int64_t take_ms, int64_t by) {
  if (!internal::GetSenderTurn().Take(this, stop)) return;
  std::lock_guard lock(internal::SenderLock());
  TcpSession* session = nullptr;
  const size_t first = next_;
  int64_t now = 0;
  const bool ok = logutil::Guard("KX10901", " Recover", [&] {
    session = &GetTcpSession();
    auto conf = config::GetConfig();
    if (conf->NetSendQueue1Size != queue1_size_ || conf->NetSendQueue2Size != queue2_size_) {
      queue_.SetCapacity(conf->NetSendQueue1Size, conf->NetSendQueue2Size);
    }
    if (next_ == taken_.size()) {
      if (conf->QueueLogEnabled) {
        logutil::Println("KX10901-03", "Tcp queue len=", queue_.Size1(), ",", queue_.Size2());
      }
      if (queue_.Size1() == queue_.GetCapacity1()) {
        logutil::Println("KX10901-04", "Tcp Queue1 Full", queue_.Size1());
      }
      if (queue_.Size2() == queue_.GetCapacity2()) {
        logutil::Println("KX10901-05", "Tcp Queue2 Full", queue_.Size2());
      }
      // Up to kBatch elements a cycle: the queue, the turn, the sender lock, the configuration,
      // the session and its writer are taken once for them; each is sent as a cycle of its own
      // would send it. In a stream the next packs are microseconds behind a batch: the take
      // waits a little for more, so that a steady stream pays neither a wake-up nor the queue's
      // and the pool's locks, and their lines' travel between the cores, per pack. The putting
      // thread wakes it early only once half the queue is taken, long before a put is refused.
      // A lone pack (the agent at rest) is no stream.
      TcpQueue::Fill fill;
      if (last_batch_ > 1) {
        const int64_t cap = queue_.GetCapacity1();
        fill = {kLinger, cap > 0 ? cap / 2 : kBatch * 4};
      }
      // Looked at before the take: what is handed back after it is older than the batch.
      given_back_ = internal::GivenBack();
      last_batch_ = queue_.GetWaitBatch(taken_, kBatch, take_ms, fill, stop);
      if (last_batch_ == 0) {
        internal::GetSendPool().Settle(true, dateutil::SystemNow());
        return;
      }
    }
    std::optional<TcpSession::Run> run;
    bool fresh_run = false;
    uint64_t clock_writes = 0;
    // Each element stays with this sender until a writer takes it: a connection that fails or
    // changes leaves it in taken_ for the next one.
    for (size_t n = 0; next_ < taken_.size(); ++n) {
      // Looked at every few elements: the stop reads the configuration, and a few elements take
      // microseconds.
      if (n > 0 && n % kStopStride == 0 && stop()) return;
      if (!run || !run->Current()) {
        run.reset();
        if (!session->WaitOpen(stop, by != 0 ? 0 : -1)) return;
        conf = config::GetConfig();
        if (conf->CypherLevel != level_) {
          // The keeper reconnects with a handshake for the new level; the element waits for it.
          level_ = conf->CypherLevel;
          session->Close();
          return;
        }
        run.emplace(*session, conf, by);
        fresh_run = true;
        // Closed again before the run took the connection: the element waits for the next one.
        if (!run->Current()) continue;
        if (internal::GivenBack() != given_back_) {
          // A lost connection handed back what it had not delivered: it is older than what this
          // sender holds, which goes behind it, and the next take starts with it.
          GiveHandBack();
          return;
        }
      }
      // The elements' lines were last written on the putting thread's core: they are fetched a
      // step or two ahead instead of missing one at a time.
      if (next_ + 2 < taken_.size()) {
        const auto* at = reinterpret_cast<const char*>(taken_[next_ + 2].get());
        __builtin_prefetch(at);
        __builtin_prefetch(at + sizeof(TcpSend) - 1);
      }
      if (next_ + 1 < taken_.size()) {
        const std::vector<uint8_t>& b = taken_[next_ + 1]->bytes;
        const size_t ahead = std::min(b.size(), internal::SendPool::kPrefetchBytes);
        for (size_t off = 0; off < ahead; off += 64) __builtin_prefetch(b.data() + off);
      }
      std::shared_ptr<TcpSend>& slot = taken_[next_];
      TcpSend& e = *slot;
      // The clock is read again after anything that may have waited (a new run, a socket write)
      // and every few elements; between those the writer only fills its buffer, and a read costs
      // a fifth of what a small element does.
      if (const uint64_t writes = run->SocketWrites();
          fresh_run || writes != clock_writes || n % kStopStride == 0) {
        now = dateutil::SystemNow();
        clock_writes = writes;
        fresh_run = false;
      }
      // A difference, not a sum: no interval can overflow it.
      if (now - last_time_sync_ > conf->TimeSyncIntervalMs) {
        if (conf->DebugTcpSendTimeSyncEnabled) {
          logutil::Infoln("[DEBUG]", "NET_TIME_SYNC now=", now, ",last_time_sync=", last_time_sync_,
                          ",conf=", conf->TimeSyncIntervalMs);
        }
        last_time_sync_ = now;
        const auto stamp = io::ToBytesLong(now);
        if (!run->Send(NET_TIME_SYNC, stamp, true, now)) continue;
      }
      if (e.bytes.empty()) {  // no pack: nothing to send
        slot.reset();
        ++next_;
        continue;
      }
      const char* label = "";
      const TcpSession::Seal& seal = run->Sealed();
      const auto payload = internal::PlanPayload(e, seal.level, *seal.keys, &label, scratch_);
      const size_t size = payload.Size();
      if (conf->DebugTcpSendEnabled) {
        auto name = pack::GetPackTypeString(e.type);
        if (conf->DebugTcpSendPacks.contains(std::string(name))) {
          logutil::Infoln("[DEBUG]", label, name, " flush=", e.flush, " size=", size);
        }
      }
      const bool notice = e.notice;
      if (e.seq == 0) e.seq = internal::NextSeq();
      const auto make = [&payload](uint8_t* out) { payload.Make(out); };
      // Protected straight into the writer's buffer. The writer owns the element once it took
      // it, also when what follows the take failed: the slot, not the result, says which.
      (void)run->Send(slot, size, make, now);
      if (slot) continue;  // not taken: it waits for the next connection
      ++next_;
      last_len_ = static_cast<int64_t>(size);
      if (last_len_ > conf->NetSendMaxBytes && !notice) internal::QueueOversizeNotice(last_len_);
    }
  });
  if (!ok && next_ < taken_.size()) {
    // An element the cycle failed on would fail every cycle again: it is counted lost.
    if (taken_[next_]) internal::CountLost(std::span(taken_).subspan(next_, 1), 0);
    taken_[next_++].reset();
  }
  if (next_ > first) {
    internal::GetSendPool().Settle(queue_.Size1() == 0 && queue_.Size2() == 0,
                                   now != 0 ? now : dateutil::SystemNow());
  }
  if (next_ == taken_.size()) {
    taken_.clear();
    next_ = 0;
  }
  if (!ok && session != nullptr) session->Close();
}

Receiver::Receiver(RecvQueue& recv)
    : recv_(recv),
      thread_([this](LoopThread& self) { Step(self); }, internal::ThreadOptions("KX721", [] {
                logutil::Infoln("KX211-15", "Shutdown net.Receiver");
              })) {
  thread_.OnWake(internal::NotifyAll);
}

void Receiver::Step(LoopThread& self) {
  if (!ready_) {
    // The frames cannot be unprotected before the keys are there.
    ready_ = secure::GetSecurityMaster().WaitForInitFor(1.0);
    return;
  }
  const auto stop = [&self] { return self.Stopping(); };
  logutil::Guard("KX721", " Recover", [&] {
    TcpSession* session = &GetTcpSession();
    if (!session->WaitOpen(stop)) {
      logutil::Infoln("KX211-15-01", "Shutdown net.Receiver");
      return;
    }
    TcpReturn ret = session->Read();
    if (ret.Code == NET_TIME_SYNC) {
      auto in = io::NewDataInputX(ret.Data);
      const int64_t t1 = in.ReadLong();
      const int64_t t2 = in.ReadLong();
      if (internal::AcceptTimeSync(dateutil::SystemNow(), t1)) dateutil::SetServerTime(t2, 1.0);
      return;
    }
    auto conf = config::GetConfig();
    if (conf->CypherLevel > 0) {
      auto keys = secure::GetSecuritySession();
      if (ret.TransferKey != keys->TRANSFER_KEY) return;
      switch (ret.Code & 3) {
        case NET_SECURE_HIDE:
          if (keys->Cypher) keys->Cypher->Hide(ret.Data);
          break;
        case NET_SECURE_CYPHER:
          if (keys->Cypher) ret.Data = keys->Cypher->Decrypt(ret.Data);
          break;
        default:
          return;
      }
    }
    if (ret.Data.empty()) return;
    std::shared_ptr<pack::Pack> p = pack::ToPack(ret.Data);
    // Waits while the control handler is 100 packs behind; dropped only at the stop.
    (void)recv_.PutWait(std::move(p), stop);
  });
}

}  // namespace korvex::net
