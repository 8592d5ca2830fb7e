#include "agent/stat/TimingSender.h"

#include "agent/config/config.h"
#include "baselib/util/dateutil/dateutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::stat {

namespace config = korvex::agent::config;
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;
using korvex::baselib::util::sync::LoopThread;

namespace {

constexpr int64_t kPauseMillis = 30000;

bool ShutdownSet() { return config::GetConfig()->Shutdown; }

int64_t CurrentPeriod() {
  return TimingSender::Period(dateutil::Now(), config::GetConfig()->ConfStat.Stat1MEnabled);
}

}  // namespace

TimingSender::TimingSender(Stats& stats, PackSink& sink, std::function<bool()> stop)
    : stats_(stats),
      sink_(sink),
      thread_([this](LoopThread& loop) { Iterate(loop); },
              LoopThread::Options{stop ? std::move(stop) : std::function<bool()>(&ShutdownSet),
                                  logutil::GuardFailed("KX541", "TimingSender run:for: "), [this] {
                                    logutil::Infoln("KX211-08", "Shutdown TimingSender");
                                    for (StatTable* t : stats_.InSendOrder()) t->Clear();
                                  }}) {}

TimingSender::~TimingSender() {
  thread_.Stop();
  thread_.Join();
}

void TimingSender::Start() {
  last_ = CurrentPeriod();
  thread_.Start();
}

int64_t TimingSender::Period(int64_t now, bool oneMinute) {
  return oneMinute ? dateutil::GetMinUnit(now) : dateutil::GetFiveMinUnit(now);
}

void TimingSender::Iterate(LoopThread& loop) {
  // Noted before the configuration is read: a reload that changes the period length wakes the
  // sleep below (every reload wakes every loop thread), and the period is looked at again.
  const uint64_t seen = loop.Wakes();
  const int64_t now = dateutil::Now();
  const bool oneMinute = config::GetConfig()->ConfStat.Stat1MEnabled;
  const int64_t p = Period(now, oneMinute);
  if (p == last_) {
    // Periods change at multiples of their length on the epoch: sleep to the next one.
    const int64_t length =
        oneMinute ? dateutil::MILLIS_PER_MINUTE : dateutil::MILLIS_PER_FIVE_MINUTE;
    (void)dateutil::SleepUntil(loop, dateutil::ToSystemTime((now / length + 1) * length), seen);
    return;
  }
  last_ = p;
  SendStep(now);
  // The pause runs its whole time; a reload during it is seen after it.
  const int64_t pauseEnd = dateutil::SystemNow() + kPauseMillis;
  while (dateutil::SystemNow() < pauseEnd) {
    if (!dateutil::SleepUntil(loop, pauseEnd, loop.Wakes())) return;
  }
}

void TimingSender::SendStep(int64_t now) {
  logutil::Guard("KX541", "TimingSender run:for: ", [&] {
    const int64_t stamp = now / dateutil::MILLIS_PER_MINUTE * dateutil::MILLIS_PER_MINUTE;
    const bool enabled = config::GetConfig()->ConfStat.StatEnabled;
    for (StatTable* t : stats_.InSendOrder()) {
      if (enabled) {
        t->Send(stamp, sink_);
      } else {
        t->Clear();
      }
    }
  });
}

}  // namespace korvex::agent::stat
