#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "baselib/lang/value/MapValue.h"

namespace korvex::agent::counter::meter {

/// The agent's own metering: bytes written to the collector, summed per time slot of
/// meter_self_interval ms (agent clock with the server-time correction). Closed slots are kept
/// up to meter_self_buffer_max, the oldest evicted first.
class MeterSelf {
 public:
  MeterSelf() = default;
  MeterSelf(const MeterSelf&) = delete;
  MeterSelf& operator=(const MeterSelf&) = delete;

  /// Adds the byte count of one flush to the current slot; a new slot first stores the running
  /// sum and maximum, each in KiB, under the old slot's time.
  void AddMeterSelfPacket(int64_t bytes);

  /// Counts one pack the send queues refused (full by count or by bytes) with its bytes.
  void AddSendRefused(int64_t bytes);
  int64_t SendRefused() const { return send_refused_.load(std::memory_order_relaxed); }
  int64_t SendRefusedBytes() const { return send_refused_bytes_.load(std::memory_order_relaxed); }

  /// Nine parallel lists: packetTime, packet, packetMax, cpuTime, cpu, cpuMax, memTime, mem,
  /// memMax; then sendRefused and sendRefusedBytes, the packs the send queues refused since the
  /// start and their bytes. Null when building it failed (logged KX424).
  std::shared_ptr<baselib::lang::value::MapValue> GetMeterSelfStat();

 private:
  struct Slot {
    int64_t time;
    int64_t sum;  // KiB
    int64_t max;  // KiB
  };

  std::atomic<int64_t> send_refused_{0};
  std::atomic<int64_t> send_refused_bytes_{0};
  std::mutex mu_;
  int64_t slot_time_ = 0;     // guarded by mu_; 0 before the first sample
  int64_t slot_sum_ = 0;      // guarded by mu_
  int64_t slot_max_ = 0;      // guarded by mu_
  std::deque<Slot> packets_;  // guarded by mu_; closed slots in order
};

}  // namespace korvex::agent::counter::meter
