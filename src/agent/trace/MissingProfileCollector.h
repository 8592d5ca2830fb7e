#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "baselib/lang/pack/udp/UdpPack.h"
#include "baselib/util/hmap/LongKeyLinkedMap.h"
#include "baselib/util/sync/Channel.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::trace {

/// The packs of one transaction whose start has not arrived yet. Packs still held when the entry
/// goes (evicted, replayed, expired) return to their pools.
struct MissingTxidProfile {
  MissingTxidProfile(int64_t txid, int64_t time) : Txid(txid), Time(time) {}
  ~MissingTxidProfile();
  MissingTxidProfile(const MissingTxidProfile&) = delete;
  MissingTxidProfile& operator=(const MissingTxidProfile&) = delete;

  int64_t Txid;
  int64_t Time;  // agent clock when the first pack was parked
  // Every pack but the end pack, in arrival order.
  std::vector<std::unique_ptr<korvex::baselib::lang::pack::udp::UdpPack>> Table;
  // Only the last end pack is ever replayed, so only that one is kept.
  std::unique_ptr<korvex::baselib::lang::pack::udp::UdpPack> End;
};

/// Parks step and end packs that overtook the start of their transaction, replays them through
/// the dispatcher on its own thread once the start has arrived, and lets them expire when it never
/// does. Bounded in parked transactions, in packs per transaction and in packs overall.
class MissingProfileCollector {
 public:
  struct Options {
    int64_t QueueSize = 500;
    int64_t MaxTxids = 2000;
    // A transaction's packs past this many (other than its end pack) are dropped.
    size_t MaxPacksPerTxid = 1024;
    // Past this many parked packs in all, the oldest transactions are let go.
    size_t MaxPacks = 16384;
    std::chrono::milliseconds Wait{5000};
    // Where replayed packs go: the dispatcher.
    std::function<void(korvex::baselib::lang::pack::udp::UdpPack&)> Put;
  };

  explicit MissingProfileCollector(Options options);
  MissingProfileCollector(const MissingProfileCollector&) = delete;
  MissingProfileCollector& operator=(const MissingProfileCollector&) = delete;

  /// Starts the replay thread; a second call does nothing.
  void Start();
  /// Stops and joins the replay thread (tests; the agent's runs for the life of the process).
  void Stop();

  /// Parks p under txid (the collector owns it from here).
  void Add(int64_t txid, std::unique_ptr<korvex::baselib::lang::pack::udp::UdpPack> p);
  /// Asks for the replay of txid's packs, when there are any; a full queue refuses and the packs
  /// wait for their expiry.
  void AddTxid(int64_t txid);
  bool ContainsTxid(int64_t txid) const;

  /// Parked transactions and packs.
  int64_t Txids() const { return table_.Size(); }
  size_t Packs() const;

  /// Replays txid's packs now, on the caller's thread; the replay thread does this for each id
  /// of the queue.
  void Replay(int64_t txid);
  /// Lets go of every entry older than profile_missing_txid_max_time at `now`.
  void Sweep(int64_t now);

 private:
  void Loop(korvex::baselib::util::sync::LoopThread& self);
  // Lets go of the oldest transactions until one more pack (and, for a new entry, one more
  // transaction) fits; mu_ held.
  void MakeRoomLocked(bool newEntry);
  // The entry's packs to the dispatcher, the end pack last (not at all when !withEnd).
  void PutAll(MissingTxidProfile& e, bool withEnd, bool debugLog);

  Options options_;
  // Serialises changes of the entries' pack lists and the pack count; the table guards itself.
  mutable std::mutex mu_;
  size_t packs_ = 0;
  korvex::baselib::util::hmap::LongKeyLinkedMap<MissingTxidProfile> table_;
  korvex::baselib::util::sync::Channel<int64_t> txids_;
  int64_t lastTime_;
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> thread_;
};

/// The process's collector, made and started on the first call; replays go to TxPut.
MissingProfileCollector& GetMissingProfileCollector();

}  // namespace korvex::agent::trace
