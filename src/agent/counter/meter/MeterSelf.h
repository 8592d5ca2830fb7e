#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "baselib/lang/pack/Pack.h"
#include "baselib/lang/value/MapValue.h"

namespace korvex::agent::counter::meter {

/// The agent's own metering: bytes written to the collector, the agent's CPU usage and its memory,
/// each summed per time slot of meter_self_interval ms (agent clock with the server-time
/// correction). A slot is recorded when a sample of a later slot arrives, under that later slot's
/// start; the slot in progress is never reported. Each series keeps meter_self_buffer_max closed
/// slots, the oldest evicted first.
class MeterSelf {
 public:
  MeterSelf() = default;
  MeterSelf(const MeterSelf&) = delete;
  MeterSelf& operator=(const MeterSelf&) = delete;

  /// One frame written to the collector; a slot is recorded as KiB sent and KiB of the largest
  /// frame.
  void AddMeterSelfPacket(int64_t packet);
  /// One sample of the agent's CPU usage; a slot is recorded as the mean and the largest sample.
  void AddMeterSelfCpu(float cpuUsage);
  /// One sample of the agent's memory in KiB; a slot is recorded as the mean (rounded down) and
  /// the largest sample.
  void AddMeterSelfMem(int64_t memUsage);

  // Running totals since the start of what the agent dropped on the way from an application to
  // the collector, so that the operator can account for every transaction, record and line sent.
  // A pack lost on the way counts in the units it carries (Contents): its transactions in
  // profileDropped, its OTLP records in otlpDropped, its watched files' lines in
  // watchlogDropped, and only a pack of none of these kinds in sendRefused or sendDropped; the
  // byte figures count every pack's bytes.

  /// Counts a pack the send queues refused (full by count or by bytes) with its bytes.
  void AddSendRefused(const baselib::lang::pack::Contents& c, int64_t bytes);
  int64_t SendRefused() const { return send_refused_.load(std::memory_order_relaxed); }
  int64_t SendRefusedBytes() const { return send_refused_bytes_.load(std::memory_order_relaxed); }
  /// Counts what a lost connection took with it (the send queue had no room to take it back, or
  /// the collector's side never acknowledged it while it was alive) with its bytes.
  void AddSendDropped(const baselib::lang::pack::Contents& c, int64_t bytes);
  int64_t SendDropped() const { return send_dropped_.load(std::memory_order_relaxed); }
  int64_t SendDroppedBytes() const { return send_dropped_bytes_.load(std::memory_order_relaxed); }
  /// Counts ended transactions lost, those made of OTLP spans among them: dropped by the full
  /// profile queue before they were profiled, or their profiles lost on the way to the collector.
  void AddProfileDropped(int64_t n) { profile_dropped_.fetch_add(n, std::memory_order_relaxed); }
  int64_t ProfileDropped() const { return profile_dropped_.load(std::memory_order_relaxed); }
  /// Counts datagrams dropped before they were routed: by the kernel at an application socket
  /// whose buffer was full, by the intake's full overflow queue, or left by the stop.
  void AddDatagramDropped(int64_t n) { datagram_dropped_.fetch_add(n, std::memory_order_relaxed); }
  int64_t DatagramDropped() const { return datagram_dropped_.load(std::memory_order_relaxed); }
  /// Counts OTLP records lost after their request was answered as taken: log records and metric
  /// data points (as open-metric samples or as log records). OTLP spans count in profileDropped,
  /// as the transactions they make.
  void AddOtlpDropped(int64_t n) { otlp_dropped_.fetch_add(n, std::memory_order_relaxed); }
  int64_t OtlpDropped() const { return otlp_dropped_.load(std::memory_order_relaxed); }
  /// Counts lines of watched files lost after the watcher read them, or given up unread with a
  /// file a rotation moved away.
  void AddWatchlogDropped(int64_t n) { watchlog_dropped_.fetch_add(n, std::memory_order_relaxed); }
  int64_t WatchlogDropped() const { return watchlog_dropped_.load(std::memory_order_relaxed); }
  /// Counts bytes of watched files lost whose lines were never counted: what a truncation threw
  /// away past what was counted, what the stop left past what it could count in its time.
  void AddWatchlogDroppedBytes(int64_t n) {
    watchlog_dropped_bytes_.fetch_add(n, std::memory_order_relaxed);
  }
  int64_t WatchlogDroppedBytes() const {
    return watchlog_dropped_bytes_.load(std::memory_order_relaxed);
  }
  /// All of the above counted in packs, transactions, datagrams, records and lines (bytes are no
  /// count of things): the counter pack's PackDropped.
  int64_t PackDropped() const {
    return SendRefused() + SendDropped() + ProfileDropped() + DatagramDropped() + OtlpDropped() +
           WatchlogDropped();
  }

  /// Nine parallel lists: packetTime, packet, packetMax, cpuTime, cpu, cpuMax (floats), memTime,
  /// mem, memMax; then the running totals sendRefused, sendRefusedBytes, sendDropped,
  /// sendDroppedBytes, profileDropped, datagramDropped, otlpDropped, watchlogDropped and
  /// watchlogDroppedBytes. Null when building it failed (logged KX424).
  std::shared_ptr<baselib::lang::value::MapValue> GetMeterSelfStat();

  /// Forgets the recorded slots.
  void Clear();

  /// One series summed per slot.
  template <class T>
  struct Series {
    struct Slot {
      int64_t time;
      T value;
      T max;
    };
    int64_t last = 0;  // slot being summed; 0 before the first sample
    int64_t cnt = 0;
    T sum{};
    T max{};
    std::deque<Slot> closed;  // in order
  };

 private:
  // What a lost pack carried besides packs, each to its own counter.
  void AddCarried(const baselib::lang::pack::Contents& c);

  std::atomic<int64_t> send_refused_{0};
  std::atomic<int64_t> send_refused_bytes_{0};
  std::atomic<int64_t> send_dropped_{0};
  std::atomic<int64_t> send_dropped_bytes_{0};
  std::atomic<int64_t> profile_dropped_{0};
  std::atomic<int64_t> datagram_dropped_{0};
  std::atomic<int64_t> otlp_dropped_{0};
  std::atomic<int64_t> watchlog_dropped_{0};
  std::atomic<int64_t> watchlog_dropped_bytes_{0};
  std::mutex mu_;
  Series<int64_t> packet_;  // guarded by mu_
  Series<float> cpu_;       // guarded by mu_
  Series<int64_t> mem_;     // guarded by mu_
};

}  // namespace korvex::agent::counter::meter
