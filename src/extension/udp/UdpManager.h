#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/Config.h"
#include "agent/data/PackSink.h"
#include "baselib/lang/pack/ParamPack.h"
#include "extension/extension.h"

namespace korvex::agent::trace {
class DispatchHold;
class MissingProfileCollector;
}  // namespace korvex::agent::trace

namespace korvex::extension::udp {

/// One pack of a datagram while it is routed; Data is a view into the datagram.
struct UdpData {
  uint8_t Type = 0;
  int32_t Ver = 0;
  int32_t Len = 0;
  std::span<const uint8_t> Data;
  int64_t Txid = 0;
};

/// Datagrams walked and their transaction packs decoded ahead of their routing, on another thread
/// than the one that routes them. Reused from batch to batch: Clear() keeps the room.
class DecodedBatch {
 public:
  DecodedBatch();
  /// Its packs go back to their pools.
  ~DecodedBatch();
  DecodedBatch(const DecodedBatch&) = delete;
  DecodedBatch& operator=(const DecodedBatch&) = delete;

  /// Empty again; its packs, routed or not, go back to their pools.
  void Clear();
  /// Datagrams added.
  size_t Size() const { return datagrams_.size(); }
  /// Asks the processor to fetch the first lines of datagram i's decoded packs, if there is such
  /// a datagram: the routing thread reads packs the decoding thread has just written.
  void Prefetch(size_t i) const;

 private:
  friend class UdpManager;
  struct Frame;
  struct Walked {
    size_t first = 0;  // its frames: [first, end)
    size_t end = 0;
    bool decoded = false;  // false: transaction_enabled was off; it is walked when routed
    bool damaged = false;
    size_t offset = 0;  // bytes walked
  };
  // The room kept from batch to batch: the frames of a full batch (256 KiB) of the smallest
  // packs. A datagram larger than a batch may hold many times more.
  static constexpr size_t kKeptFrames = 16384;
  std::vector<Frame> frames_;
  std::vector<Walked> datagrams_;
};

/// Splits datagrams into packs and routes each by its type: transaction packs to the tracer (or,
/// before their start, to the missing-transaction collector), the applications' answers to the
/// active-stack code, the active-statistics channel and the connection-pool samples, relayed
/// packs to the send pipeline. Every pack is routed under its own guard, so no bytes an
/// application sends can stop the next pack or datagram.
class UdpManager {
 public:
  struct Options {
    korvex::agent::data::PackSink* Sink = nullptr;  // none: the agent's default sink
    /// none: the process's collector, made on first use.
    korvex::agent::trace::MissingProfileCollector* Missing = nullptr;
  };

  UdpManager() : UdpManager(Options{}) {}
  explicit UdpManager(Options options);

  /// One datagram from a processing thread: nothing with transaction_enabled off.
  void Process(std::span<const uint8_t> datagram, const korvex::agent::config::Config& conf);
  /// Walks the datagram and decodes its packs into batch, as its next datagram; nothing is routed.
  /// Its bytes must stay as they are until it is routed.
  static void Prepare(std::span<const uint8_t> datagram, const korvex::agent::config::Config& conf,
                      DecodedBatch& batch);
  /// Routes the batch's datagram i (the bytes given to Prepare) as Process does; a pack that
  /// failed to decode is logged as if it had failed here.
  void Process(std::span<const uint8_t> datagram, DecodedBatch& batch, size_t i,
               const korvex::agent::config::Config& conf);
  /// One datagram from the overflow queue: only its end packs reach the tracer; the transactions
  /// its other packs begin and the packs it relays are counted lost.
  void ProcessTxEnd(std::span<const uint8_t> datagram);

 private:
  // ahead: the frame's pack decoded beforehand, if any. The datagram's packs are routed under
  // hold, which lets the dispatch lock go before any pack that is not the tracer's.
  void Route(const UdpData& d, const korvex::agent::config::Config& conf,
             korvex::agent::trace::DispatchHold& hold, DecodedBatch::Frame* ahead = nullptr);
  static void LogDamage(size_t offset, size_t size);
  korvex::agent::trace::MissingProfileCollector& Missing();

  korvex::agent::data::PackSink& sink_;
  korvex::agent::trace::MissingProfileCollector* missing_;
};

// The answers of the applications to the agent's requests: header-less bodies of short texts
// (a signed 16-bit length, then its bytes). A body too short for its texts raises korvex::Error.

/// Pack 30: the parameter pack for the collector.
std::shared_ptr<korvex::baselib::lang::pack::ParamPack> ParseParam(std::span<const uint8_t> body);
/// Pack 40: the transaction id and stack of "<any>, <txid>, <stack>[, ...]" (a view into body).
std::pair<int64_t, std::string_view> ParseActiveStack(std::span<const uint8_t> body);
/// Pack 41: five numbers joined by ","; false (nothing read) for any other count.
bool ParseActiveStats(std::span<const uint8_t> body, ActiveStats& out);
/// Pack 42: "pid|url|active|idle" records joined by ","; each record of four fields becomes a
/// connection-pool sample given to add.
void ParseDBConnPool(std::span<const uint8_t> body,
                     const std::function<void(int32_t pid, std::string_view url, int32_t active,
                                              int32_t idle)>& add);

}  // namespace korvex::extension::udp
