#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lang/conf/Runnable.h"

namespace korvex::baselib::util::sync {
class LoopThread;
class OnceThread;
}  // namespace korvex::baselib::util::sync

namespace httplib {
class Server;
}  // namespace httplib

namespace korvex::agent::pprof {

/// The self profiler: while `pprof_enabled` is on, a thread logs the agent's thread count and
/// heap figures every `pprof_interval` ms, records a CPU profile (gperftools' format) into
/// logs/cpupprof<yyyymmddhhmmss>.pprof under the home while `pprof_cpu_enabled` is on, and serves
/// the profiling routes under /debug/pprof/ on `pprof_http_address` while `pprof_http_enabled`
/// is on (a loopback address only, unless `pprof_http_remote_enabled`).
class SelfPProf final : public korvex::lang::conf::Runnable {
 public:
  SelfPProf();
  /// Stops the thread, the recording and the endpoint.
  ~SelfPProf() override;

  /// Observer "SelfPProf": starts the profiler thread when `pprof_enabled` is on and it is not
  /// running.
  void Run() override;

  void StartCpuPProf();
  void StopCpuPProf();
  void StartHttpPProf();
  void StopHttpPProf();
  void PrintMemUsage();

  bool IsStart() const { return is_start_.load(); }
  bool IsStartCpuPProf() const { return is_start_cpu_.load(); }
  bool IsStartHttpPProf() const { return is_start_http_.load(); }
  /// The file of the current or last recording.
  std::string CpuPProfFile() const;
  /// The port the endpoint listens on, 0 when none.
  int HttpPort() const { return http_port_.load(); }

 private:
  void Pass();
  // Closes the endpoint's server, when one is held, and waits for its thread.
  void CloseServer();

  std::atomic<bool> is_start_{false};
  std::atomic<bool> is_start_cpu_{false};
  std::atomic<bool> is_start_http_{false};
  std::atomic<int> http_port_{0};

  mutable std::mutex mu_;  // guards everything below
  bool stopping_ = false;  // the destructor's
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> loop_;
  int pprof_fd_ = -1;  // pprofFile
  std::string pprof_name_;
  std::shared_ptr<httplib::Server> http_srv_;
  std::unique_ptr<korvex::baselib::util::sync::OnceThread> http_thread_;  // serves http_srv_
};

/// The self-profiler singleton: the first call creates it, applies the configuration and
/// registers it as the configuration observer "SelfPProf".
SelfPProf& GetSlefPProf();

}  // namespace korvex::agent::pprof
