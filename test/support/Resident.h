#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace korvex::test::support {

/// Built with a sanitizer, whose allocator keeps freed memory resident for a while, maps shadow
/// memory beside what is used and has thresholds of its own.
inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

/// The process's resident memory and its peak, in KiB, as the kernel counts them.
struct Resident {
  int64_t now = 0;
  int64_t peak = 0;

  static Resident Read() {
    std::ifstream in("/proc/self/status");
    Resident r;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) r.now = std::stoll(line.substr(6));
      if (line.starts_with("VmHWM:")) r.peak = std::stoll(line.substr(6));
    }
    return r;
  }
  /// Starts the peak again from what is resident now; false where the kernel does not let it, or
  /// where the figures say little of what the code holds: the sanitizers keep freed memory
  /// resident for a while and map shadow memory beside what is used.
  static bool ResetPeak() {
    if (kSanitized) return false;
    std::ofstream out("/proc/self/clear_refs");
    return static_cast<bool>(out << "5" << std::flush);
  }
};

}  // namespace korvex::test::support
