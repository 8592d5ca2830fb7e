/*
 * Collects the agent's own traffic, CPU and memory samples into time slots, and counts what
 * sending refused or dropped. Each sample goes through Sample, which sums the open slot and moves
 * it to a bounded list of closed ones when a sample of another slot arrives. GetMeterSelfStat
 * reports the closed slots and the counters, and Clear forgets the closed slots. One mutex guards
 * the three series.
 */
#include "agent/counter/meter/MeterSelf.h"

#include <algorithm>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "baselib/lang/value/FloatValue.h"
#include "baselib/lang/value/ListValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::counter::meter {

namespace value = korvex::baselib::lang::value;
namespace logutil = korvex::util::logutil;

namespace {

// Adds v to the series under the slot of now; a sample of another slot first records the summed
// one under the new slot's start, as close(sum, max, cnt) gives it.
template <class T, class Close>
void Sample(MeterSelf::Series<T>& s, T v, Close close) {
  // The caller holds mu_. The config is read per sample, so a new slot length or buffer size
  // applies at once.
  auto conf = korvex::agent::config::GetConfig();
  // A zero or negative slot length would divide by zero; the default stands in.
  const int64_t interval = conf->MeterSelfInterval > 0 ? conf->MeterSelfInterval : 300000;
  // Rounds down to the slot's start: with 300000, a time of 1000000 gives 900000.
  const int64_t slot = korvex::baselib::util::dateutil::Now() / interval * interval;
  const size_t keep = static_cast<size_t>(std::max(conf->MeterSelfBufferMax, 1));
  if (s.last == 0) s.last = slot;
  if (slot == s.last) {
    // The first sample sets the maximum, as comparing with the initial one could hide a negative
    // value.
    s.max = s.cnt == 0 ? v : std::max(s.max, v);
    s.sum += v;
    s.cnt++;
    return;
  }
  // Samples 10 and 30 in slot 900000, then 50 at 1250000: with Mean, the closed entry is 20,
  // maximum 30, time 1200000, and 50 opens the new slot.
  s.closed.push_back(close(s));
  s.closed.back().time = slot;
  while (s.closed.size() > keep) s.closed.pop_front();
  s.sum = v;
  s.max = v;
  s.cnt = 1;
  s.last = slot;
}

// The time is left 0 for Sample to fill in. Integer means are cut: 10 and 15 give 12.
template <class T>
typename MeterSelf::Series<T>::Slot Mean(const MeterSelf::Series<T>& s) {
  return {0, s.cnt > 0 ? static_cast<T>(s.sum / static_cast<T>(s.cnt)) : T{}, s.max};
}

}  // namespace

void MeterSelf::AddMeterSelfPacket(int64_t packet) {
  (void)logutil::Guard("KX421", "Recover AddMeterSelfPacket ", [&] {
    std::lock_guard lock(mu_);
    // Records the slot's sum, not a mean, in units of 1024: 3000 and 2000 give 4, with a maximum
    // of 2.
    Sample(packet_, packet, [](const Series<int64_t>& s) {
      return Series<int64_t>::Slot{0, s.sum / 1024, s.max / 1024};
    });
  });
}

void MeterSelf::AddMeterSelfCpu(float cpuUsage) {
  (void)logutil::Guard("KX422", "Recover AddMeterSelfCpu ", [&] {
    std::lock_guard lock(mu_);
    Sample(cpu_, cpuUsage, Mean<float>);
  });
}

void MeterSelf::AddMeterSelfMem(int64_t memUsage) {
  (void)logutil::Guard("KX423", "Recover AddMeterSelfMem ", [&] {
    std::lock_guard lock(mu_);
    Sample(mem_, memUsage, Mean<int64_t>);
  });
}

// A pack lost on sending takes its contents with it, so these count as dropped too, whether it was
// refused or dropped.
void MeterSelf::AddCarried(const baselib::lang::pack::Contents& c) {
  AddProfileDropped(c.transactions);
  AddOtlpDropped(c.otlp_records);
  AddWatchlogDropped(c.log_lines);
}

void MeterSelf::AddSendRefused(const baselib::lang::pack::Contents& c, int64_t bytes) {
  send_refused_.fetch_add(c.packs, std::memory_order_relaxed);
  send_refused_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  AddCarried(c);
}

void MeterSelf::AddSendDropped(const baselib::lang::pack::Contents& c, int64_t bytes) {
  send_dropped_.fetch_add(c.packs, std::memory_order_relaxed);
  send_dropped_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  AddCarried(c);
}

std::shared_ptr<value::MapValue> MeterSelf::GetMeterSelfStat() {
  std::shared_ptr<value::MapValue> out;
  (void)logutil::Guard("KX424", "Recover GetMeterSelfStat ", [&] {
    auto m = value::NewMapValue();
    // The three lists run in parallel: entry i of each belongs to the same closed slot. The open
    // slot is not reported.
    auto put = [&](const char* time_key, const char* value_key, const char* max_key,
                   const auto& series, auto add) {
      auto time = value::NewListValue();
      auto val = value::NewListValue();
      auto max = value::NewListValue();
      for (const auto& s : series.closed) {
        time->AddLong(s.time);
        add(*val, s.value);
        add(*max, s.max);
      }
      m->Put(time_key, time);
      m->Put(value_key, val);
      m->Put(max_key, max);
    };
    auto add_long = [](value::ListValue& l, int64_t v) { l.AddLong(v); };
    auto add_float = [](value::ListValue& l, float v) { l.Add(value::NewFloatValue(v)); };
    {
      // One lock over all three series gives a consistent view of them; the counters are read
      // after its release.
      std::lock_guard lock(mu_);
      put("packetTime", "packet", "packetMax", packet_, add_long);
      put("cpuTime", "cpu", "cpuMax", cpu_, add_float);
      put("memTime", "mem", "memMax", mem_, add_long);
    }
    m->PutLong("sendRefused", SendRefused());
    m->PutLong("sendRefusedBytes", SendRefusedBytes());
    m->PutLong("sendDropped", SendDropped());
    m->PutLong("sendDroppedBytes", SendDroppedBytes());
    m->PutLong("profileDropped", ProfileDropped());
    m->PutLong("datagramDropped", DatagramDropped());
    m->PutLong("otlpDropped", OtlpDropped());
    m->PutLong("watchlogDropped", WatchlogDropped());
    m->PutLong("watchlogDroppedBytes", WatchlogDroppedBytes());
    // Assigned last, so the caller gets a complete map or null.
    out = std::move(m);
  });
  return out;
}

void MeterSelf::Clear() {
  // The open slot's sum, count and start stay, so clearing in mid-slot loses no sample of it.
  std::lock_guard lock(mu_);
  packet_.closed.clear();
  cpu_.closed.clear();
  mem_.closed.clear();
}

MeterSelf& GetInstanceMeterSelf() {
  // Never destroyed: senders may still count bytes during exit.
  static MeterSelf* const instance = new MeterSelf();
  return *instance;
}

}  // namespace korvex::agent::counter::meter
