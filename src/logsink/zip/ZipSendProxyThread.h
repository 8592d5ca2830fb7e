#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/Config.h"
#include "agent/data/ParallelZip.h"
#include "agent/data/ZipBatch.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/ZipPack.h"
#include "baselib/util/queue/QueueWorker.h"

namespace korvex::logsink::zip {

/// Batches log-sink packs into zip envelopes for the ordinary send: a batch leaves when it
/// reaches max_buffer_size bytes (at most half net_send_queue_max_bytes), when a pack arrives at
/// least max_wait_time ms (by the packs' own times) after the batch's first, or when a wait of
/// max_wait_time ms (as read at the thread's first step) ends empty. Envelopes are compressed from
/// logsink_zip_min_size bytes on, by helpers while the thread writes the next batch, and leave in
/// the order they were sealed: at the latest once no pack waits in the queue, or once more than
/// PENDING_MOST wait for their turn. The batch belongs to the thread alone. While the send queue
/// has no room for an envelope (the collector away), the thread holds it and takes no more packs:
/// its own queue fills and refuses, so that the watchers stop reading and their files keep the
/// lines until the envelope has gone. As the thread ends (shutdown or Stop) it closes its queue
/// and sends what it holds: the process's stop sends it or counts it, and later packs are
/// refused, so a watcher reads their lines again.
class ZipSendProxyThread final : public korvex::baselib::util::queue::QueueWorker<
                                     std::shared_ptr<korvex::baselib::lang::pack::LogSinkPack>> {
 public:
  using PackPtr = std::shared_ptr<korvex::baselib::lang::pack::LogSinkPack>;

  struct Hooks {
    std::function<std::shared_ptr<const korvex::agent::config::Config>()> Config;
    // The envelope while the thread runs: agent/data.Offer, which stamps the header and waits up
    // to the given ms while the send queue has no room (the stop ends the wait sooner); false:
    // refused, and not counted.
    std::function<bool(const std::shared_ptr<korvex::baselib::lang::pack::ZipPack>&, int64_t,
                       const std::function<bool()>&)>
        Offer;
    // The envelope as the thread ends: agent/data.Send, which counts a refusal.
    std::function<void(std::shared_ptr<korvex::baselib::lang::pack::ZipPack>)> Send;
    // The debug line (the code field holding the whole text).
    std::function<void(const std::string&)> Info;
  };
  /// The process's configuration, send pipeline and log.
  static Hooks DefaultHooks();

  /// The queue takes logsink_queue_size packs, read once here.
  explicit ZipSendProxyThread(Hooks hooks);
  /// Stops and joins the thread.
  ~ZipSendProxyThread();
  ZipSendProxyThread(const ZipSendProxyThread&) = delete;
  ZipSendProxyThread& operator=(const ZipSendProxyThread&) = delete;

  /// Offers the pack; a full queue refuses it silently.
  void Add(PackPtr pack) { (void)Queue.Put(std::move(pack)); }

  /// Packs taken from the queue at once.
  static constexpr size_t TAKE_BATCH = 256;
  /// How long (microseconds) the thread watches its emptied queue at most after a large take
  /// before it sleeps: a watcher's burst hands over a batch every few microseconds, and pauses a
  /// little longer only to read the next part of its file.
  static constexpr int64_t TAKE_SPIN_MICROS = 200;
  /// How long one offer of an envelope waits for room in the send queue: between two offers the
  /// thread looks at its stop.
  static constexpr int64_t ROOM_WAIT_MILLIS = 200;
  /// Helpers compressing envelopes: with two, a burst's envelopes are compressed as fast as the
  /// thread writes them.
  static constexpr size_t ZIP_HELPERS = 2;
  /// Sealed envelopes not yet handed to the send queue at most; beyond, the thread waits for the
  /// oldest.
  static constexpr size_t PENDING_MOST = 4;

 private:
  // A step's packs are appended; none sends the batch.
  void work(std::vector<PackPtr>& taken);
  void append(korvex::baselib::lang::pack::LogSinkPack& pack,
              const korvex::agent::config::Config& conf);
  // Seals the batch and hands it to the helpers.
  void sendAndClear(const korvex::agent::config::Config& conf);
  // Hands the envelopes the helpers have compressed to the send queue, oldest first, until one is
  // held; with wait, every one sealed, waiting for each.
  void ship(bool wait);
  // Hands the envelope held to the send queue, waiting while it has no room, until it is taken or
  // the thread stops; at the end, sends it whatever the room.
  void deliver();
  // The exit action: what the queue and the batch hold is sent.
  void finish();

  Hooks hooks_;
  korvex::agent::data::ZipBatch batch_;
  int64_t wait_ = -1;  // max_wait_time, taken at the thread's first step
  std::shared_ptr<korvex::baselib::lang::pack::ZipPack> held_;  // not yet taken by the send queue
  // Taken by a step that stopped while an envelope was held: appended at the end, after it.
  std::vector<PackPtr> rest_;
  bool ending_ = false;        // the exit action runs
  std::vector<uint8_t> room_;  // plain storage a compressed envelope gave back, for the next batch
  // Last: the helpers end before the members they use.
  korvex::agent::data::ParallelZip zip_;
};

/// The debug line: "LogSink " and, in green, the envelope's status, records and sizes.
std::string ZipDebugText(uint8_t status, int64_t records, size_t plainSize, size_t sentSize);

/// The process's log-sink zip thread: the first call creates it and starts its thread. Never
/// destroyed.
ZipSendProxyThread& GetInstance();
/// The process's log-sink zip thread once GetInstance has made it; else null, and none is made.
ZipSendProxyThread* GetInstanceIfMade();

}  // namespace korvex::logsink::zip
