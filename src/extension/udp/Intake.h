#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "agent/config/Config.h"
#include "baselib/util/pool/HighMark.h"
#include "baselib/util/queue/RequestQueue.h"
#include "baselib/util/sync/Channel.h"
#include "baselib/util/sync/LoopThread.h"
#include "extension/DatagramSession.h"
#include "extension/udp/Datagram.h"
#include "extension/udp/UdpManager.h"

namespace korvex::extension::udp {

/// The reader threads of one application socket, the hand-off of every datagram to the
/// processing threads, and those threads, with a decoding thread that decodes each batch of
/// datagrams while the batch before is routed. A reader hands off what one read takes; after a
/// read that drained the UDP socket, the next datagrams gather for up to 5 ms first, so that a
/// moderate stream goes down the road in batches. The hand-off is full by count or by bytes.
/// Channel mode: a reader waits while it is full. Queue mode: a reader never waits; the full main
/// queue pushes its oldest datagram into the overflow queue, whose own threads pass on only the
/// end packs, and the full overflow queue drops its oldest.
///
/// At the stop (Finish), the socket takes no new datagram, and what it holds goes down the road
/// with what the hand-off holds: every datagram read is routed, or counted as dropped.
class Intake {
 public:
  struct Options {
    bool QueueMode = false;
    int64_t QueueSize = 2048;
    int64_t OverflowSize = 4096;
    /// The most bytes of datagrams each hand-off queue holds beside its count (0 or less: no
    /// bound): a unix datagram may take 8 MiB.
    int64_t QueueBytes = 16 << 20;
    int ReadThreads = 3;
    int ProcessThreads = 1;
    bool Log = false;
    /// The unix socket: one reader, which closes the socket after a read error.
    bool Unix = false;
    UdpManager::Options Manager;
  };
  /// The settings of queue_udp_* and queue_log_enabled.
  static Options FromConfig(const korvex::agent::config::Config& conf, bool unix);

  Intake(Options options, DatagramSession& session);
  /// Stops and joins every thread.
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  /// Starts the processing threads, then the readers.
  void Start();
  void StartProcessors();
  void StartReaders();

  /// At the process's stop: seals the socket (Seal), and routes what it holds and what the
  /// hand-off holds until `by` (epoch ms of SystemNow); then every thread ends and the socket is
  /// closed. The datagrams left unrouted, those the socket still held among them, are counted in
  /// the self meter's datagramDropped: how many.
  int64_t Finish(int64_t by);
  /// The socket takes no new datagram from now on (Seal); the readers end once they have read
  /// what it holds, and the processing threads route it. Finish still ends the intake.
  void Seal() { session_.Seal(); }

  /// Datagrams the readers handed off; those the full overflow queue drops count in the self
  /// meter's datagramDropped.
  int64_t HandedOff() const { return handed_off_.load(std::memory_order_acquire); }
  /// The readers' hand-offs: each wakes the processing threads once.
  int64_t HandOffs() const { return hand_offs_.load(std::memory_order_relaxed); }

 private:
  using LoopThread = korvex::baselib::util::sync::LoopThread;

  void BoundBytes(korvex::baselib::util::queue::RequestQueue<Datagram>& q) const;
  bool Full() const;
  void ReadStep(LoopThread& self);
  void DecodeStep(LoopThread& self);
  void ProcessStep(LoopThread& self);
  struct Batch;
  // Gives b back to the decoding thread, which empties it.
  void Recycle(std::unique_ptr<Batch> b);
  // Notes the bytes in flight beside the batch just taken, and gives the heap a burst left
  // behind back once they have long been far less. Decoding thread.
  void GiveBackHeap(const std::vector<Datagram>& batch);
  void OverflowStep(LoopThread& self);
  void LetGather(LoopThread& self);
  void LookWhileFull();
  void HandOff(std::span<const Received> got, LoopThread& self);

  const Options options_;
  DatagramSession& session_;
  UdpManager manager_;

  // The hand-off, and in queue mode the overflow queue; bounded in bytes as well as in count.
  korvex::baselib::util::queue::RequestQueue<Datagram> queue_;
  std::unique_ptr<korvex::baselib::util::queue::RequestQueue<Datagram>> overflow_;

  // Datagrams taken together, their packs decoded by the decoding thread while the processing
  // thread routes the batch before.
  struct Batch {
    std::vector<Datagram> datagrams;
    DecodedBatch decoded;
  };
  // The decoding thread hands batches over in hand-off order, and they are routed by one
  // processing thread at a time in that order: a start before its steps. A fixed number of
  // batches go round between the two, through spare_ and decoded_.
  std::unique_ptr<korvex::baselib::util::sync::Channel<std::unique_ptr<Batch>>> spare_;
  std::unique_ptr<korvex::baselib::util::sync::Channel<std::unique_ptr<Batch>>> decoded_;
  // What the datagrams in flight needed of late; decoding thread.
  korvex::baselib::util::pool::HighMark heap_;
  std::mutex manager_mu_;
  std::mutex overflow_mu_;
  std::vector<Datagram> reading_;  // guarded by the session's read lock
  // How long datagrams gather after a read that drained the socket, at least and at most.
  static constexpr std::chrono::microseconds kGatherShortest{150};
  static constexpr std::chrono::microseconds kGatherLongest{5000};
  // Guarded by the session's read lock: whether the last read drained the socket, and how long
  // the next datagrams then gather.
  bool drained_ = false;
  std::chrono::microseconds gather_ = kGatherShortest;
  // How often the readers look at a socket they never drain, and when they last looked (guarded
  // by the session's read lock).
  static constexpr std::chrono::milliseconds kBusyLook{100};
  std::chrono::steady_clock::time_point last_look_{};

  std::atomic<int64_t> handed_off_{0};
  std::atomic<int64_t> hand_offs_{0};
  // Every datagram the readers took is routed, dropped by the full overflow queue (counted
  // there), or left when the intake ends (counted by Finish).
  std::atomic<int64_t> read_{0};
  std::atomic<int64_t> routed_{0};
  std::atomic<int64_t> dropped_{0};
  // Declared last: destroyed, so stopped and joined, before what they use.
  std::vector<std::unique_ptr<LoopThread>> processors_;  // the decoding thread first
  std::vector<std::unique_ptr<LoopThread>> readers_;
};

}  // namespace korvex::extension::udp
