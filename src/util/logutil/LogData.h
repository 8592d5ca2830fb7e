#pragma once

#include <cstdint>
#include <string>

namespace korvex::util::logutil {

/// One slice of a log file. `Before` is the end position that reads the slice before this one,
/// `Next` the end position that reads the slice after it, or -1 to ask for the file's last slice.
struct LogData {
  int64_t Before = 0;
  int64_t Next = 0;
  std::string Text;
};

}  // namespace korvex::util::logutil
