#pragma once

#include <cstdint>
#include <functional>

#include "agent/stat/Stats.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::stat {

/// The thread that ends each statistics period: it sleeps until the period number changes (five
/// minutes, or one with stat_1m_enabled, counted from BASE_TIME on the agent clock with the
/// server-time correction; a configuration reload wakes it to look again); when it changed,
/// every table sends its rows stamped with the start of the current minute (or, with stat_enabled
/// off, drops them), then it pauses 30 seconds. On stop it drops every table's rows.
class TimingSender {
 public:
  /// stop: when it holds the thread ends; by default the configuration's shutdown.
  TimingSender(Stats& stats, PackSink& sink, std::function<bool()> stop = {});
  /// Stops and joins the thread.
  ~TimingSender();
  TimingSender(const TimingSender&) = delete;
  TimingSender& operator=(const TimingSender&) = delete;

  void Start();
  void Stop() { thread_.Stop(); }
  bool Done() const { return thread_.Done(); }

  /// The period of `now` (epoch ms).
  static int64_t Period(int64_t now, bool oneMinute);
  /// One send step at `now`: every table in order sends (or, with stat_enabled off, clears).
  void SendStep(int64_t now);

 private:
  void Iterate(korvex::baselib::util::sync::LoopThread& loop);

  Stats& stats_;
  PackSink& sink_;
  int64_t last_ = 0;  // the period last acted on; on the thread after Start
  korvex::baselib::util::sync::LoopThread thread_;
};

}  // namespace korvex::agent::stat
