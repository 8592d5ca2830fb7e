#pragma once

#include <cstdint>
#include <string>

namespace korvex::util::sys::osinfo {

/// One mounted file system with its space, inode and I/O-rate figures.
struct DiskPerf {
  std::string DeviceID;
  std::string MajorMinor;
  std::string MountPoint;
  std::string FileSystem;
  uint64_t FreeSpace = 0;
  uint64_t UsedSpace = 0;
  float FreePercent = 0;
  float UsedPercent = 0;
  uint64_t TotalSpace = 0;
  int32_t Blksize = 0;
  double ReadIops = 0;
  double WriteIops = 0;
  double ReadBps = 0;
  double WriteBps = 0;
  float IOPercent = 0;
  float QueueLength = 0;
  int64_t InodeTotal = 0;
  int64_t InodeUsed = 0;
  float InodeUsedPercent = 0;
  std::string MountOption;
};

/// One raw sample of one block device from /proc/diskstats.
struct DiskIORaw {
  std::string DeviceID;
  std::string MajorMinor;  // not filled
  int64_t ReadIoCount = 0;
  int64_t ReadIoByteCount = 0;
  int64_t WriteIoCount = 0;
  int64_t WriteIoByteCount = 0;
  int64_t Timestamp = 0;  // nanoseconds since the epoch
  int64_t IoMillis = 0;
  int64_t AvgQSize = 0;   // weighted milliseconds doing I/O
  int64_t Guestjiff = 0;  // uptime in hundredths of a second
};

}  // namespace korvex::util::sys::osinfo
