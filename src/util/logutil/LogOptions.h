#pragma once

#include <cstdint>

namespace korvex::util::logutil {

/// The agent log's settings from the configuration. The configuration hands them over after
/// every load (SetLogOptions); until the first load the defaults below hold.
struct LogOptions {
  bool LogRotationEnabled = true;  // log_rotation_enabled: one file per UTC day
  int32_t LogKeepDays = 7;         // log_keep_days: older dated files are removed; 0 keeps all
  int32_t LogInterval = 10;        // _log_interval: cool-down seconds per code; 0 or less: none
  bool LogStdoutEnabled = false;   // log_stdout_enabled: mirror every line to standard output
};

}  // namespace korvex::util::logutil
