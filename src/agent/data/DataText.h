#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "agent/config/Config.h"
#include "agent/data/TextCaches.h"
#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/TextRec.h"
#include "baselib/util/queue/RequestQueue.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::data {

/// Text volume (bytes of text) at which a batch leaves at once, connected or not.
inline constexpr int64_t BUFFERED_MAX = 102400;

/// The text uploader: takes records from its queue, batches them into one text pack and hands
/// the pack to the send pipeline by volume and by time; at each new hour and at every change of
/// text_reset it sends what it holds and empties the sets of hashes already sent.
///
/// Only the uploader's thread (or a test driving Process) touches the batch; Add may be called
/// from any thread.
class DataText {
 public:
  struct Hooks {
    std::function<std::shared_ptr<const korvex::agent::config::Config>()> Config;
    // Hands a batch to the send pipeline; false when the send queue refused it.
    std::function<bool(std::shared_ptr<korvex::baselib::lang::pack::TextPack>)> Sent;
    // True once the collector session has connected.
    std::function<bool()> Connected;
  };
  /// The process's configuration, the send pipeline and the collector session.
  static Hooks DefaultHooks();

  /// The queue takes queue_text_size records. The sets are emptied by the resets.
  DataText(TextCaches& caches, Hooks hooks);
  /// Stops and joins the thread.
  ~DataText();
  DataText(const DataText&) = delete;
  DataText& operator=(const DataText&) = delete;

  /// Offers a record to the upload queue; false when the queue is full (the record is dropped).
  [[nodiscard]] bool Add(korvex::baselib::lang::pack::TextRec rec);

  /// Starts the thread: one guarded step after another until shutdown or Stop.
  void Start();
  /// Ends the thread after its current step.
  void Stop() { thread_.Stop(); }
  bool Running() const { return running_.load(); }

  /// One step: a record taken within wait_ms, the volume and time rules, the hourly and
  /// text_reset rules.
  void Process(int64_t wait_ms);
  /// How long the thread's next step waits for a record: until a waiting batch is due (or, while
  /// the session is not connected, a second), at most until the next hour.
  int64_t NextWait(int64_t now) const;

  int64_t QueueSize() const { return textQueue_.Size(); }
  int64_t BufferedLength() const { return bufferedLength_; }

 private:
  void send(int64_t now);
  void reset();
  static int64_t getDate();

  TextCaches& caches_;
  Hooks hooks_;
  korvex::baselib::util::queue::RequestQueue<std::unique_ptr<korvex::baselib::lang::pack::TextRec>>
      textQueue_;
  std::shared_ptr<korvex::baselib::lang::pack::TextPack> bufferPack_;
  int64_t bufferedLength_ = 0;
  int64_t lastDate_ = 0;  // hour number of the corrected agent clock
  // Agent clock without the correction, so that a new correction neither holds nor hurries a
  // batch.
  int64_t lastSent_ = 0;
  int32_t textReset_ = 0;
  uint64_t seenWakes_ = 0;  // the thread's Wakes() when it last read the configuration
  std::atomic<bool> running_{false};
  korvex::baselib::util::sync::LoopThread thread_;  // last: stops before what it uses goes
};

}  // namespace korvex::agent::data
