#pragma once

#include <cstdint>
#include <memory>

#include "agent/config/Config.h"
#include "baselib/lang/pack/EventPack.h"

namespace korvex::agent::alert {

/// The hit-map alerts and the time each kind was last raised, so that one kind is raised at most
/// once per its interval (hitmap_ver_event_interval, hitmap_horiz_event_interval) of the agent
/// clock. Used from the counter thread only.
class HitMapAlerts {
 public:
  /// "HITMAP_VERTICAL" at the given level, message "HitMap vertical <percent>", attribute
  /// "percent"; null within the interval of the last one.
  std::shared_ptr<korvex::baselib::lang::pack::EventPack> HitMapVertical(
      int32_t percent, uint8_t level, const korvex::agent::config::Config& conf);
  /// "HITMAP_HORIZONTAL" at level 30, message "response time is <ms> ms ", attribute
  /// "hitmap_time"; null within the interval of the last one.
  std::shared_ptr<korvex::baselib::lang::pack::EventPack> HitMapHorizontal(
      int32_t hitmapTime, const korvex::agent::config::Config& conf);

 private:
  int64_t last_ver_event_ = 0;    // agent clock ms; 0 before the first
  int64_t last_horiz_event_ = 0;  // agent clock ms; 0 before the first
};

}  // namespace korvex::agent::alert
