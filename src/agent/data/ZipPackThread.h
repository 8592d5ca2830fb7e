#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/config/Config.h"
#include "agent/data/PackSink.h"
#include "agent/data/ParallelZip.h"
#include "agent/data/ZipBatch.h"
#include "baselib/lang/pack/Pack.h"
#include "baselib/lang/pack/ZipPack.h"
#include "baselib/util/queue/RequestQueue.h"
#include "baselib/util/sync/LoopThread.h"
#include "lang/conf/Runnable.h"

namespace korvex::agent::data {

/// Batches small packs into zip envelopes for send queue 2: a batch leaves when it reaches
/// profile_zip_max_buffer_size bytes, when a pack arrives at least profile_zip_max_wait_time ms
/// (by the packs' own time stamps) after the batch's first, or when a wait of the queue ends
/// empty. Envelopes are compressed from profile_zip_min_size bytes on. A reload applies
/// profile_zip_queue_size to the queue.
///
/// Two instances run in the agent: the pack zip thread (observer "ZipPackThread", waiting
/// profile_zip_max_wait2_time ms) and the profile zip thread (observer "ZipProfileThread",
/// waiting profile_zip_max_wait_time ms); they differ in the wait, the debug line, the shutdown
/// line and where envelopes are compressed: the pack zip thread compresses its own, the profile
/// zip thread hands each sealed envelope to a helper (ParallelZip) and goes on taking packs. It
/// sends the envelope once compressed, at the latest when no pack waits in its queue or when the
/// next batch is due: that one is sealed only once the one before has been sent, so envelopes
/// keep their order and at most two batches are held.
///
/// As the thread ends (shutdown or Stop), it closes the queue and, after the envelope being
/// compressed, sends what the queue and the batch hold: the process's stop sends it or counts it,
/// and later packs go out alone through Send.
class ZipPackThread final : public korvex::lang::conf::Runnable {
 public:
  using PackPtr = std::shared_ptr<korvex::baselib::lang::pack::Pack>;
  enum class Kind { kPack, kProfile };

  struct Hooks {
    std::function<std::shared_ptr<const korvex::agent::config::Config>()> Config;
    // Packs the full queue refuses, one by one: the ordinary send.
    std::function<void(PackPtr)> Send;
    // The envelope, on send queue 2 with flag 0 and no flush.
    std::function<void(std::shared_ptr<korvex::baselib::lang::pack::ZipPack>)> SendProfile;
    // Project code and object id of the agent.
    std::function<int64_t()> Pcode;
    std::function<int32_t()> Oid;
    // The debug line (code field holding the whole text).
    std::function<void(const std::string&)> Info;
    // The compressor; none: gzip.
    ZipBatch::Compressor Zip;
  };
  /// The process's configuration, identity and log, sending through the sink.
  static Hooks DefaultHooks(PackSink& sink = DefaultPackSink());

  explicit ZipPackThread(Hooks hooks, Kind kind = Kind::kPack);
  /// Stops and joins the thread.
  ~ZipPackThread() override;
  ZipPackThread(const ZipPackThread&) = delete;
  ZipPackThread& operator=(const ZipPackThread&) = delete;

  /// Offers the pack; a pack the full queue refuses goes out alone through Send.
  void Add(PackPtr pack);
  /// Offers the packs in order under one lock take and with one wake-up of the thread; those the
  /// full queue refuses go out alone through Send. The packs are moved out; none may be null.
  void AddAll(std::span<PackPtr> packs);
  /// Offers the pack, and while it is refused waits for room; with wait 0 or less, or once the
  /// thread stops, a refused pack is dropped.
  void AddWait(PackPtr pack, int64_t wait);
  /// Observer: the queue takes profile_zip_queue_size packs from now on (1000 when it gives no
  /// bound).
  void Run() override;
  /// Waits until the thread has taken every queued pack (or stops), then sends the batch and
  /// waits until every envelope sealed before has been sent.
  void flush();

  /// Starts the thread: guarded steps until shutdown or Stop.
  void Start();
  void Stop();
  /// Waits for the thread to end.
  void Join() { loop_.Join(); }
  /// True while the thread runs.
  bool Running() const { return started_.load() && !loop_.Done(); }
  /// Packs taken from the queue at once.
  static constexpr size_t TAKE_BATCH = 256;
  /// One step of the thread: the packs taken within wait ms (up to TAKE_BATCH) are appended; an
  /// empty wait sends the batch.
  void Step(int64_t wait);

  int64_t NoZipSent() const { return noZipSent_.load(); }

  korvex::baselib::util::queue::RequestQueue<PackPtr> Queue;

 private:
  bool stopping() const;
  int64_t wait(const korvex::agent::config::Config& conf) const;
  // Appends the packs of taken_; none sends the batch.
  void handleTaken();
  // The callers hold batch_mu_.
  void append(korvex::baselib::lang::pack::Pack& pack, const korvex::agent::config::Config& conf);
  void sendAndClear(const korvex::agent::config::Config& conf);
  // Sends the envelopes the helper has compressed, oldest first; with wait, every one handed to
  // it. The callers hold batch_mu_.
  void shipZipped(bool wait, const korvex::agent::config::Config& conf);
  // The thread's exit: everything held is sent.
  void finish();
  // Stamps, logs and sends a finished envelope.
  void ship(std::shared_ptr<korvex::baselib::lang::pack::ZipPack> env, size_t plain_size,
            bool zip_failed, const korvex::agent::config::Config& conf);
  void log(const korvex::baselib::lang::pack::ZipPack& env, size_t plain_size,
           const korvex::agent::config::Config& conf);

  Hooks hooks_;
  const Kind kind_;
  std::mutex batch_mu_;  // the batch and the helper: the thread's steps and flush
  ZipBatch batch_;
  // The profile zip thread's helper, which compresses the envelopes it seals; none for the pack
  // zip thread.
  std::unique_ptr<ParallelZip> zip_;
  std::vector<uint8_t> room_;   // plain storage a compressed envelope gave back, for the next batch
  std::vector<PackPtr> taken_;  // the step's packs; the thread's alone
  int64_t lastLog_ = 0;         // lastLog_ and zipSent_: the thread that ships envelopes
  int64_t zipSent_ = 0;
  std::atomic<int64_t> noZipSent_{0};  // never reset
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  // Last: the thread ends before the members it uses.
  korvex::baselib::util::sync::LoopThread loop_;
};

/// The pack zip thread's debug line: "ZipPackTrhead " and, in green, the envelope counters.
std::string ZipDebugText(int64_t zipSent, int64_t records, size_t plainSize, size_t sentSize,
                         int64_t queued, int64_t noZipSent);
/// The profile zip thread's periodic debug line: "PROFILE " and, in green, the counters.
std::string ProfileZipDebugText(int64_t zipSent, int64_t records, size_t plainSize, size_t sentSize,
                                int64_t queued, int64_t noZipSent);
/// The profile zip thread's line per envelope: "PROFILE " and, in green, its status and sizes.
std::string ProfileZipEnvelopeText(uint8_t status, int64_t records, size_t plainSize,
                                   size_t sentSize, int64_t queued);

/// The process's pack zip thread: the first call creates it, registers it as configuration
/// observer "ZipPackThread" and starts its thread. Never destroyed.
ZipPackThread& GetInstanceZipPackThread();
/// The process's pack zip thread once made; else null, and none is made.
ZipPackThread* GetInstanceZipPackThreadIfMade();

}  // namespace korvex::agent::data
