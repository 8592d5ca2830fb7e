#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/config/Config.h"
#include "agent/data/TextCaches.h"
#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/TextRec.h"
#include "baselib/util/queue/QueueWorker.h"

namespace korvex::agent::data {

/// Text volume (bytes of text) at which a batch leaves at once, connected or not.
inline constexpr int64_t BUFFERED_MAX = 102400;

/// The text uploader: takes records from its queue, batches them into one text pack and hands
/// the pack to the send pipeline by volume and by time; at each new hour and at every change of
/// text_reset it empties the sets of hashes already sent and sends what it holds and what is
/// queued, whose hashes stay in the sets: the collector gets each text once a period.
///
/// Only the uploader's thread (or a test driving Step) touches the batch; Add may be called from
/// any thread.
class DataText final : public korvex::baselib::util::queue::QueueWorker<
                           std::unique_ptr<korvex::baselib::lang::pack::TextRec>> {
 public:
  struct Hooks {
    std::function<std::shared_ptr<const korvex::agent::config::Config>()> Config;
    // Hands a batch to the send pipeline; false when the send queue refused it.
    std::function<bool(std::shared_ptr<korvex::baselib::lang::pack::TextPack>)> Sent;
    // True once the collector session has connected.
    std::function<bool()> Connected;
    // None in the agent: runs on the uploader's thread as a new period begins, once what was
    // queued has been taken, for tests to name a text as another thread may at that moment.
    std::function<void()> Renewing;
  };
  /// The process's configuration, the send pipeline and the collector session.
  static Hooks DefaultHooks();

  /// The queue takes queue_text_size records. The sets are emptied by the resets. Each step of
  /// the thread, once started, takes a record within NextWait() and applies the volume and time
  /// rules, the hourly and text_reset rules, until shutdown or Stop.
  DataText(TextCaches& caches, Hooks hooks);
  /// Stops and joins the thread.
  ~DataText();
  DataText(const DataText&) = delete;
  DataText& operator=(const DataText&) = delete;

  /// Offers a record to the upload queue; false when the queue is full (the record is dropped).
  [[nodiscard]] bool Add(korvex::baselib::lang::pack::TextRec rec);

  /// How long the thread's next step waits for a record: until a waiting batch is due (or, while
  /// the session is not connected, a second), at most until the next hour.
  int64_t NextWait(int64_t now) const;

  int64_t BufferedLength() const { return bufferedLength_; }

 private:
  // A step: the record taken within wait_ms, if any, then the rules.
  void process(std::vector<std::unique_ptr<korvex::baselib::lang::pack::TextRec>>& taken,
               int64_t wait_ms);
  void send(int64_t now);
  // Empties the sets, then takes what is still queued into `taken` and marks the batch and
  // `taken` again: they leave after it.
  void reset(std::vector<std::unique_ptr<korvex::baselib::lang::pack::TextRec>>& taken);
  static int64_t getDate();

  TextCaches& caches_;
  Hooks hooks_;
  std::shared_ptr<korvex::baselib::lang::pack::TextPack> bufferPack_;
  int64_t bufferedLength_ = 0;
  int64_t lastDate_ = 0;  // hour number of the corrected agent clock
  // Agent clock without the correction, so that a new correction neither holds nor hurries a
  // batch.
  int64_t lastSent_ = 0;
  int32_t textReset_ = 0;
};

}  // namespace korvex::agent::data
