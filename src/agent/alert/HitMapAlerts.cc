/*
 * Builds hit-map alert events and limits how often each kind is raised, with a separate
 * last-raised time per kind so that one never holds back the other.
 */
#include "agent/alert/HitMapAlerts.h"

#include <string>

#include "baselib/lang/lang.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/dateutil/dateutil.h"

namespace korvex::agent::alert {

namespace lang = korvex::baselib::lang;
namespace value = korvex::baselib::lang::value;
using korvex::agent::config::Config;
using korvex::baselib::lang::pack::EventPack;

namespace {

// False while `last` is within `interval` ms of now; otherwise `last` becomes now.
bool IntervalPassed(int64_t& last, int64_t interval) {
  const int64_t now = korvex::baselib::util::dateutil::SystemNow();
  // With last at 1000 and an interval of 500, 1499 is refused and 1500 passes. A refused call
  // leaves last alone, so repeated attempts do not extend the wait.
  if (now < last + interval) return false;
  last = now;
  return true;
}

std::shared_ptr<EventPack> Event(uint8_t level, std::string title, std::string message,
                                 std::string key, int64_t number) {
  auto p = std::make_shared<EventPack>();
  p->Level = level;
  p->Title = std::move(title);
  p->Message = std::move(message);
  // The number is stored as text, not as a numeric value.
  p->Attr.Put(std::move(key), value::NewTextValue(std::to_string(number)));
  return p;
}

}  // namespace

std::shared_ptr<EventPack> HitMapAlerts::HitMapVertical(int32_t percent, uint8_t level,
                                                        const Config& conf) {
  // The level plays no part in the limit: a more severe alert inside the interval is dropped as
  // well.
  if (!IntervalPassed(last_ver_event_, conf.HitMapVerEventInterval)) return nullptr;
  return Event(level, "HITMAP_VERTICAL", "HitMap vertical " + std::to_string(percent), "percent",
               percent);
}

std::shared_ptr<EventPack> HitMapAlerts::HitMapHorizontal(int32_t hitmapTime, const Config& conf) {
  if (!IntervalPassed(last_horiz_event_, conf.HitMapHorizEventInterval)) return nullptr;
  return Event(static_cast<uint8_t>(lang::EVENT_LEVEL_CRITICAL), "HITMAP_HORIZONTAL",
               "response time is " + std::to_string(hitmapTime) + " ms ", "hitmap_time",
               hitmapTime);
}

}  // namespace korvex::agent::alert
