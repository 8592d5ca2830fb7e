/*
 * Empties the SQL caches when the hour or the configured text_reset value changes. One background
 * thread repeats Round, which checks once and then sleeps until the next full hour or an earlier
 * wake. The thread empties the caches again as it exits.
 */
#include "agent/trace/SqlTextReset.h"

#include <memory>
#include <mutex>

#include "agent/config/config.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/sync/LoopThread.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

namespace {

namespace dateutil = korvex::baselib::util::dateutil;

// Integer division: 3599999 ms is still hour 0 and 3600000 ms is hour 1.
int64_t HourNumber(int64_t now) { return now / dateutil::MILLIS_PER_HOUR; }

}  // namespace

SqlTextReset::SqlTextReset(SqlLiteralCaches& caches, int64_t now, int32_t textReset)
    : caches_(caches), lastDate_(HourNumber(now)), textReset_(textReset) {}

bool SqlTextReset::Check(int64_t now, int32_t textReset) {
  const int64_t date = HourNumber(now);
  // Tests for a difference, not for a later hour, so a clock set back across an hour boundary
  // clears the caches too.
  if (date == lastDate_ && textReset == textReset_) return false;
  lastDate_ = date;
  textReset_ = textReset;
  korvex::util::logutil::Println("KX555", " SQL Text Reset");
  caches_.Reset();
  return true;
}

void SqlTextReset::Round(korvex::baselib::util::sync::LoopThread& t) {
  // Noted before text_reset is read: a reload after it ends the sleep.
  const uint64_t seen = t.Wakes();
  // One reading serves the check and the sleep target. If the hour turns during the check, the
  // target is that turn and not the one after it.
  const int64_t now = dateutil::Now();
  (void)korvex::util::logutil::Guard("KX554", " Recover:", [&] {
    (void)Check(now, korvex::agent::config::GetConfig()->TextReset);
  });
  (void)dateutil::SleepUntil(
      t, dateutil::ToSystemTime((HourNumber(now) + 1) * dateutil::MILLIS_PER_HOUR), seen);
}

void StartSqlTextReset() {
  namespace sync = korvex::baselib::util::sync;
  static std::once_flag once;
  std::call_once(once, [] {
    // Seeded with the present hour and text_reset, so the first round clears nothing unless one
    // has changed since. The loop body's copy of the pointer keeps the object alive.
    auto reset = std::make_shared<SqlTextReset>(GetSqlLiteralCaches(),
                                                korvex::baselib::util::dateutil::Now(),
                                                korvex::agent::config::GetConfig()->TextReset);
    sync::LoopThread::Options options;
    options.Stop = [] { return korvex::agent::config::GetConfig()->Shutdown; };
    options.Failed = korvex::util::logutil::GuardFailed("KX554", " Recover:");
    options.OnExit = [] {
      korvex::util::logutil::Println("KX211-12", "Shutdown textReset");
      resetSqlText();
    };
    // Never destroyed: the thread runs until shutdown.
    auto* thread = new sync::LoopThread([reset](sync::LoopThread& self) { reset->Round(self); },
                                        std::move(options));
    thread->Start();
  });
}

}  // namespace korvex::agent::trace
