#pragma once

#include "util/sys/SysCpuInfo.h"
#include "util/sys/osinfo/Host.h"

namespace korvex::util::sys {

/// The host's busy percentage between two readings of /proc/stat; the first Next() compares
/// with the reading taken at construction. Used by one thread.
class CpuPercentReader {
 public:
  explicit CpuPercentReader(osinfo::Host host);
  /// A SysCpuInfo with only Percent set, within 0..100.
  SysCpuInfo Next();
  /// The times Next() read last (at construction: the first reading).
  const SysCpuInfo& Last() const { return last_; }

 private:
  osinfo::Host host_;
  SysCpuInfo last_;
};

}  // namespace korvex::util::sys
