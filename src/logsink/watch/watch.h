#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "baselib/util/queue/RequestQueue.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace korvex::baselib::lang::pack {
class LogSinkPack;
}  // namespace korvex::baselib::lang::pack

namespace korvex::logsink::watch {

/// The app-log settings the watchers share; the configuration observer replaces them whole.
struct AppLogSettings {
  std::string TxIdTag = "@txid";
  std::string AppLogCategory = "AppLog";
  std::shared_ptr<const re2::RE2> AppLogPattern;  // never null
  int32_t LogSendThreshold = 500;
  bool DebugAppLogParser = false;
};

inline constexpr const char* DEFAULT_APPLOG_PATTERN = R"(-- (\{.*\}) --)";
/// The longest line: a longer one is sent in pieces of this size.
inline constexpr size_t MAX_LINE_SIZE = 65536;

std::shared_ptr<const AppLogSettings> GetSettings();
void SetSettings(std::shared_ptr<const AppLogSettings> settings);
/// The defaults, with the default pattern compiled.
std::shared_ptr<const AppLogSettings> DefaultSettings();

/// A file that a rotation moved away from the watched name (renamed or removed) is read through
/// the descriptor of the file it was, before the new file at the name, until a pass finds it read
/// to its end and unchanged for this long: a writer that has not reopened the name yet goes on
/// writing to it.
inline constexpr int64_t LEFT_QUIET_MILLIS = 60000;
/// The files moved away from the name that a watcher keeps while their writers have moved on.
/// Beyond them, one that has stood unchanged for LEFT_QUIET_MILLIS is given up (the longest first)
/// even before it is read to its end, and the lines it still held unread are counted dropped;
/// files still written are kept.
inline constexpr size_t LEFT_FILES = 4;
/// The most files moved away from the name that a watcher reads at once, written or not, each a
/// descriptor: beyond them the one unchanged longest is given up as above, and what its writer
/// adds to it afterwards is not read.
inline constexpr size_t LEFT_FILES_MOST = 16;

/// How long a pass waits for room on the log-sink road (the zip thread's queue, or the send queue
/// without it) at most, all its files together, or the pause between passes where that is
/// shorter: the one wait of a pass. Then the files keep the lines not taken, and the rest of the
/// pass only looks at them.
inline constexpr int64_t ROOM_WAIT_MILLIS = 1000;

/// What the stop reads at most to count the lines its watchers leave unread, all of them together,
/// and for how long: what lies beyond is counted in bytes.
inline constexpr int64_t STOP_COUNT_BYTES = int64_t{256} << 20;
inline constexpr int64_t STOP_COUNT_MILLIS = 1000;

using PackPtr = std::shared_ptr<korvex::baselib::lang::pack::LogSinkPack>;
/// Packs a pass hands over at once (the queue takes them under one lock).
inline constexpr size_t PASS_BATCH = 256;

/// How long a hand-over may wait for room: until `until` (ms of the clock behind SystemNow()), and
/// no longer once stop() holds (whoever makes it hold wakes the road: Road::Wake).
struct RoomWait {
  int64_t until = 0;
  std::function<bool()> stop = [] { return false; };
  /// The ms left; 0 once past, or once stop() holds.
  int64_t Left() const;
};

/// Where the packs of the watchers go, a batch at a time in file order: how many of the leading
/// packs were taken, waiting for room as the RoomWait allows. The queue stayed full for the rest:
/// the watcher drops them, keeps its place in the file at the first of them and reads it again at
/// its next pass. A pass hands over batches of PASS_BATCH packs while more follow, and ends with a
/// shorter one (empty if need be), so a sink may keep the taker asleep until then.
using PackSink = std::function<size_t(std::span<PackPtr>, const RoomWait&)>;
/// A PackSink over a hand-off of one pack at a time (false: refused); it stops at the first
/// refusal.
PackSink EachPack(std::function<bool(PackPtr, const RoomWait&)> put);

/// The watchers' road: the sink, and what ends its waits for room at once, so that they look at
/// their stop (run by the watcher thread's stop; may be empty when the sink never waits).
struct Road {
  Road(PackSink put, std::function<void()> wake = {})
      : Put(std::move(put)), Wake(std::move(wake)) {}
  PackSink Put;
  std::function<void()> Wake;
};
/// The log-sink zip thread's queue with logsink_zip_enabled, else the send pipeline's offer.
Road DefaultRoad();

/// One pass's share of the road, for every file of the pass: its hand-overs wait for room only
/// until the pass's one deadline, and once the road has refused a pack no file of the pass hands
/// any more over: the rest of the pass only looks at them, and they wait for the next pass.
class PassRoad {
 public:
  PassRoad(const PackSink& sink, RoomWait wait) : sink_(sink), wait_(std::move(wait)) {}
  PassRoad(const PassRoad&) = delete;
  PassRoad& operator=(const PassRoad&) = delete;

  /// How many of the leading packs the road took; none once it refused one this pass (an empty
  /// batch, which only ends a hand-over, still goes).
  size_t Put(std::span<PackPtr> packs) {
    if (held_ && !packs.empty()) return 0;
    const size_t taken = sink_(packs, wait_);
    held_ = held_ || taken < packs.size();
    return taken;
  }
  /// The road refused a pack this pass.
  bool Held() const { return held_; }
  /// The stop has come: the pass ends where it is, and the stop counts what is left.
  bool Stopping() const { return wait_.stop(); }

 private:
  const PackSink& sink_;
  const RoomWait wait_;
  bool held_ = false;
};

/// Hands a pass's batch to a queue of the log-sink road, waiting up to timeout ms for room: how
/// many were taken. The taker is woken once the queue is half full (or holds two batches) or the
/// pass ends, not for every batch: on a long pass the wake-ups took a sixth of the reader's time.
size_t PutPassBatch(korvex::baselib::util::queue::RequestQueue<PackPtr>& queue,
                    std::span<PackPtr> packs, int64_t timeout, const std::function<bool()>& stop);

}  // namespace korvex::logsink::watch
