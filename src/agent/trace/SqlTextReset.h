#pragma once

#include <cstdint>

#include "agent/trace/SqlLiteralCaches.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::trace {

/// The hourly SQL-text reset: remembers the hour number of the corrected agent clock and
/// text_reset, and clears the caches when either changes.
class SqlTextReset {
 public:
  SqlTextReset(SqlLiteralCaches& caches, int64_t now, int32_t textReset);
  /// True when it cleared the caches (and wrote " SQL Text Reset").
  bool Check(int64_t now, int32_t textReset);
  /// One round of the reset thread: a check of the corrected clock against the configuration's
  /// text_reset (a failure is logged and the round goes on), then a sleep to the next hour, which
  /// a configuration reload (a new text_reset) or a stop ends early.
  void Round(korvex::baselib::util::sync::LoopThread& t);

 private:
  SqlLiteralCaches& caches_;
  int64_t lastDate_;
  int32_t textReset_;
};

/// Starts the thread that runs SqlTextReset rounds until shutdown, then clears the caches one last
/// time. A second call does nothing.
void StartSqlTextReset();

}  // namespace korvex::agent::trace
