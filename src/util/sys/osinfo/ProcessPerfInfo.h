#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvex::util::sys::osinfo {

/// One raw process sample.
struct ProcessInfo {
  int PPid = 0;
  int Pid = 0;
  double Cpu = 0;  // user + system clock ticks so far
  int64_t MemoryBytes = 0;
  float MemoryPercent = 0;
  int64_t Timestamp = 0;  // seconds since the epoch
  int64_t ReadBytes = 0;
  int64_t WriteBytes = 0;
  std::string Cmd1;
  std::string Cmd2;
  int64_t ReadOctets = 0;   // never filled
  int64_t WriteOctets = 0;  // never filled
  std::string User;
  std::string State;
  int64_t CreateTime = 0;    // seconds since the epoch
  int64_t TotalCpuTime = 0;  // ticks of all processors since boot
  int64_t SharedMemory = 0;
};

struct ProcNetPerf {
  int32_t LocalIP = 0;
  int16_t LocalPort = 0;
  int32_t Conn = 0;
};

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
};

/// One process with its rates since the previous sample.
struct ProcessPerfInfo {
  int32_t PPid = 0;
  int32_t Pid = 0;
  float Cpu = 0;  // percent of the whole machine
  int64_t MemoryBytes = 0;
  float MemoryPercent = 0;
  float ReadBps = 0;
  float WriteBps = 0;
  std::string Cmd1;
  std::string Cmd2;
  float ReadIops = 0;   // never filled
  float WriteIops = 0;  // never filled
  std::string User;
  std::string State;
  int64_t CreateTime = 0;
  std::vector<ProcNetPerf> Net;  // never filled
  std::vector<FileInfo> File;    // never filled
  int64_t MemoryShared = 0;
  int64_t OpenFileDescriptors = 0;  // never filled
};

}  // namespace korvex::util::sys::osinfo
