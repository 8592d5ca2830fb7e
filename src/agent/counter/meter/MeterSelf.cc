#include "agent/counter/meter/MeterSelf.h"

#include <algorithm>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "baselib/lang/value/ListValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::counter::meter {

namespace value = korvex::baselib::lang::value;
namespace logutil = korvex::util::logutil;

void MeterSelf::AddMeterSelfPacket(int64_t bytes) {
  logutil::Guard("KX421 Recover AddMeterSelfPacket ", [&] {
    auto conf = korvex::agent::config::GetConfig();
    const int64_t interval = conf->MeterSelfInterval > 0 ? conf->MeterSelfInterval : 300000;
    const int64_t now = korvex::baselib::util::dateutil::Now();
    const int64_t slot = now / interval * interval;
    std::lock_guard lock(mu_);
    if (slot == slot_time_) {
      slot_sum_ += bytes;
      slot_max_ = std::max(slot_max_, bytes);
      return;
    }
    if (slot_time_ != 0) {
      packets_.push_back(Slot{slot_time_, slot_sum_ / 1024, slot_max_ / 1024});
      const size_t keep = static_cast<size_t>(std::max(conf->MeterSelfBufferMax, 1));
      while (packets_.size() > keep) packets_.pop_front();
    }
    slot_time_ = slot;
    slot_sum_ = bytes;
    slot_max_ = bytes;
  });
}

void MeterSelf::AddSendRefused(int64_t bytes) {
  send_refused_.fetch_add(1, std::memory_order_relaxed);
  send_refused_bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

std::shared_ptr<value::MapValue> MeterSelf::GetMeterSelfStat() {
  std::shared_ptr<value::MapValue> out;
  logutil::Guard("KX424 Recover GetMeterSelfStat ", [&] {
    auto m = value::NewMapValue();
    auto time = value::NewListValue();
    auto sum = value::NewListValue();
    auto max = value::NewListValue();
    {
      std::lock_guard lock(mu_);
      for (const Slot& s : packets_) {
        time->AddLong(s.time);
        sum->AddLong(s.sum);
        max->AddLong(s.max);
      }
    }
    m->Put("packetTime", time);
    m->Put("packet", sum);
    m->Put("packetMax", max);
    // The agent's CPU and memory samples are not taken by this build.
    for (const char* key : {"cpuTime", "cpu", "cpuMax", "memTime", "mem", "memMax"}) {
      m->Put(key, value::NewListValue());
    }
    m->PutLong("sendRefused", SendRefused());
    m->PutLong("sendRefusedBytes", SendRefusedBytes());
    out = std::move(m);
  });
  return out;
}

MeterSelf& GetInstanceMeterSelf() {
  // Never destroyed: senders may still count bytes during exit.
  static MeterSelf* const instance = new MeterSelf();
  return *instance;
}

}  // namespace korvex::agent::counter::meter
