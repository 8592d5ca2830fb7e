#include "agent/trace/MissingProfileCollector.h"

#include <mutex>
#include <utility>

#include "agent/config/config.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "baselib/util/dateutil/dateutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

namespace udp = korvex::baselib::lang::pack::udp;
namespace sync = korvex::baselib::util::sync;
namespace logutil = korvex::util::logutil;
using korvex::baselib::util::dateutil::SystemNow;

namespace {

constexpr int64_t TABLE_CAPACITY = 101;
constexpr float TABLE_LOAD_FACTOR = 0.75F;

size_t CountOf(const MissingTxidProfile& e) { return e.Table.size() + (e.End ? 1 : 0); }

// "host" + "uri" of an end pack, as the log lines show it.
std::string UrlOf(const udp::UdpPack& p) {
  const auto* end = dynamic_cast<const udp::UdpTxEndPack*>(&p);
  return end == nullptr ? std::string() : end->Host + end->Uri;
}

int32_t ElapsedOf(const udp::UdpPack& p) {
  const auto* end = dynamic_cast<const udp::UdpTxEndPack*>(&p);
  return end == nullptr ? 0 : end->Elapsed;
}

}  // namespace

MissingTxidProfile::~MissingTxidProfile() {
  for (auto& p : Table) udp::ClosePack(std::move(p));
  udp::ClosePack(std::move(End));
}

MissingProfileCollector::MissingProfileCollector(Options options)
    : options_(std::move(options)),
      table_(TABLE_CAPACITY, TABLE_LOAD_FACTOR),
      txids_(static_cast<size_t>(options_.QueueSize < 1 ? 1 : options_.QueueSize)),
      lastTime_(SystemNow()) {
  if (!options_.Put) options_.Put = [](udp::UdpPack& p) { TxPut(p); };
}

void MissingProfileCollector::Start() {
  if (thread_) return;
  // Failures inside the dispatcher are the dispatcher's; the thread goes on.
  thread_ = std::make_unique<sync::LoopThread>(
      [this](sync::LoopThread& self) { Loop(self); },
      sync::LoopThread::Options::Guarded(logutil::GuardFailed("KX676", " Recover:")));
  thread_->OnWake([this] { txids_.Notify(); });
  thread_->Start();
}

void MissingProfileCollector::Stop() {
  if (!thread_) return;
  thread_->Stop();
  thread_->Join();
}

void MissingProfileCollector::Add(int64_t txid, std::unique_ptr<udp::UdpPack> p) {
  if (!p) return;
  const bool end = p->GetPackType() == udp::TX_END;
  std::unique_ptr<udp::UdpPack> dropped;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<MissingTxidProfile> e = table_.Get(txid).Get();
    if (e && end && e->End) {
      dropped = std::exchange(e->End, std::move(p));
    } else if (e && !end && e->Table.size() >= options_.MaxPacksPerTxid) {
      dropped = std::move(p);
    } else {
      MakeRoomLocked(!e);
      // Making room may have let go of this very transaction, the oldest.
      e = table_.Get(txid).Get();
      if (!e) {
        MakeRoomLocked(true);
        e = std::make_shared<MissingTxidProfile>(txid, SystemNow());
        (void)table_.Put(txid, e);
      }
      (end ? e->End : e->Table.emplace_back()) = std::move(p);
      ++packs_;
    }
  }
  udp::ClosePack(std::move(dropped));
}

void MissingProfileCollector::MakeRoomLocked(bool newEntry) {
  // Only whole transactions go: a partial replay would send a profile without some of its steps.
  while (!table_.IsEmpty() &&
         (packs_ >= options_.MaxPacks || (newEntry && table_.Size() >= options_.MaxTxids))) {
    std::shared_ptr<MissingTxidProfile> oldest = table_.RemoveFirst().Get();
    if (oldest) packs_ -= CountOf(*oldest);
  }
}

void MissingProfileCollector::AddTxid(int64_t txid) {
  if (!ContainsTxid(txid)) return;
  (void)txids_.TrySend(txid);  // refused when full: the sweep handles the packs
}

bool MissingProfileCollector::ContainsTxid(int64_t txid) const { return table_.ContainsKey(txid); }

size_t MissingProfileCollector::Packs() const {
  std::lock_guard lock(mu_);
  return packs_;
}

void MissingProfileCollector::Loop(sync::LoopThread& self) {
  if (auto txid = txids_.ReceiveFor(options_.Wait, [&self] { return self.Stopping(); })) {
    Replay(*txid);
  }
  const int64_t now = SystemNow();
  if (now - lastTime_ >
      korvex::agent::config::GetConfig()->ConfProfile.ProfileMissingTxidInterval) {
    Sweep(now);
  }
}

void MissingProfileCollector::Replay(int64_t txid) {
  std::shared_ptr<MissingTxidProfile> e;
  {
    std::lock_guard lock(mu_);
    e = table_.Remove(txid).Get();
    if (e) packs_ -= CountOf(*e);
  }
  if (!e) return;
  const auto conf = korvex::agent::config::GetConfig();
  PutAll(*e, true,
         conf->ConfProfile.ProfileMissingTxidLogEnabled &&
             conf->ConfProfile.DebugProfileMissingTxidEnabled);
}

void MissingProfileCollector::PutAll(MissingTxidProfile& e, bool withEnd, bool debugLog) {
  for (auto& p : e.Table) {
    // One failing pack does not keep the others from the dispatcher.
    logutil::Guard("KX676", " Recover", [&] { options_.Put(*p); });
    udp::ClosePack(std::move(p));
  }
  e.Table.clear();
  if (!e.End || !withEnd) return;
  if (debugLog) {
    logutil::Infoln("DEBUG-KX675", "Exec end txid=", e.Txid, ",url=", UrlOf(*e.End),
                    ",elapsed=", ElapsedOf(*e.End));
  }
  logutil::Guard("KX676", " Recover", [&] { options_.Put(*e.End); });
  udp::ClosePack(std::move(e.End));
}

void MissingProfileCollector::Sweep(int64_t now) {
  lastTime_ = now;
  const auto conf = korvex::agent::config::GetConfig();
  const bool logOn = conf->ConfProfile.ProfileMissingTxidLogEnabled;
  const bool debug = logOn && conf->ConfProfile.DebugProfileMissingTxidEnabled;
  if (logOn) {
    const int64_t parked = table_.Size();
    const auto queued = static_cast<int64_t>(txids_.Size());
    if (debug) {
      logutil::Infoln("DEBUG-KX672", "count ", parked, ", request count", queued);
    } else if (parked > 0 || queued > 0) {
      logutil::Println("KX672", "count ", parked, ", request count", queued);
    }
  }
  std::vector<std::shared_ptr<MissingTxidProfile>> expired;
  {
    std::lock_guard lock(mu_);
    table_.Visit([](int64_t) {},
                 [&](const auto& entry) {
                   const auto& e = entry.GetValue();
                   if (e && e->Time + conf->ConfProfile.ProfileMissingTxidMaxTime < now)
                     expired.push_back(e);
                 });
    for (const auto& e : expired) {
      (void)table_.Remove(e->Txid);
      packs_ -= CountOf(*e);
    }
  }
  for (const auto& e : expired) {
    if (debug) logutil::Infoln("DEBUG-KX673", "Clear. Remove txid=", e->Txid, " t=", e->Time);
    if (e->End && logOn) {
      logutil::Println("KX674", "Clear. end txid=", e->Txid, ",url=", UrlOf(*e->End),
                       ",elapsed=", ElapsedOf(*e->End));
    }
    PutAll(*e, false, false);
  }
}

MissingProfileCollector& GetMissingProfileCollector() {
  static std::mutex mu;
  static MissingProfileCollector* collector = nullptr;
  std::lock_guard lock(mu);
  if (collector == nullptr) {
    // Never destroyed: its thread runs for the life of the process.
    collector = new MissingProfileCollector(MissingProfileCollector::Options{});
    collector->Start();
  }
  return *collector;
}

}  // namespace korvex::agent::trace
